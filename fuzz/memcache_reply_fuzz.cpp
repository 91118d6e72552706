// The memcache client's reply reader: the first byte picks the operation
// (a get, a delete, a store command or the batch check) and the size of
// the pieces the rest arrives in. Reading the bytes whole and reading them
// as they grow, piece by piece, ends the same way, each reply within the
// bytes it was given; a hit's value is the data block of its VALUE line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "storage/memcache/reply.h"

namespace {

using storage::memcache::MarkReply;
using storage::memcache::Parsed;

struct Outcome {
  std::vector<std::string> results;  // each reply's error text and value
  Parsed last = Parsed::kMore;
  size_t used = 0;
};

// Reads replies from in while they come whole: each kDone is recorded and
// the next read starts behind it.
Parsed readAll(std::string_view in, int op, size_t* pos, MarkReply* mode, uint64_t* mark, std::vector<std::string>* out) {
  for (;;) {
    storage::Error err;
    std::string value;
    const size_t before = *pos;
    Parsed r = op == 3 ? storage::memcache::ParseMark(in, pos, *mark, mode, "server", &err)
                       : storage::memcache::ParseReply(in, pos, op == 0, op == 1, "key", "server", &err, &value);
    CHECK(*pos <= in.size());
    if (r != Parsed::kDone) {
      CHECK(*pos == before);
      if (r == Parsed::kFatal) CHECK(err);
      return r;
    }
    CHECK(*pos > before);
    if (op == 0 && !err) CHECK(value.size() <= *pos - before);
    out->push_back(err.message() + "|" + value);
    ++*mark;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int op = data[0] & 3;
  const size_t piece = (data[0] >> 2) % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole;
  MarkReply wholeMode = MarkReply::kUnknown;
  uint64_t wholeMark = 0;
  whole.last = readAll(in, op, &whole.used, &wholeMode, &wholeMark, &whole.results);

  // The same bytes as a connection's buffer sees them: growing, read again
  // after each piece from where the last complete reply ended.
  Outcome grown;
  MarkReply grownMode = MarkReply::kUnknown;
  uint64_t grownMark = 0;
  for (size_t end = std::min(piece, in.size());; end = std::min(end + piece, in.size())) {
    grown.last = readAll(in.substr(0, end), op, &grown.used, &grownMode, &grownMark, &grown.results);
    if (grown.last == Parsed::kFatal || end == in.size()) break;
  }
  CHECK(grown.results == whole.results);
  CHECK(grown.used == whole.used);
  CHECK(grown.last == whole.last);
  return 0;
}
