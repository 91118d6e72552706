// Feeds bytes through the server's own request reader (RequestReader, the
// class the server's sessions feed from their sockets), then the form and
// the content type of each body. The same bytes are delivered once whole
// and once in pieces of a size the input chooses (as reads may split them);
// both deliveries must give the same requests and the same ending, so a
// request split across reads is never read differently. Bodies to paths
// under /d are read as by a route that reads no form, and must be dropped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/reader.h"
#include "check.h"

namespace {

struct Limits {
  size_t head;
  uint64_t body;
};

// What a connection made of the bytes: one line per request read, then how
// it ended ("eof", "cut" for a request left unfinished, "close", or the
// status the reader refused the connection with).
std::string serve(std::string_view in, size_t piece, Limits lim) {
  http::BodyBudget budget;  // one request at a time never reaches it
  http::ReaderLimits limits;
  limits.maxHead = lim.head;
  limits.maxBody = lim.body;
  limits.budget = &budget;
  limits.readsForm = [](std::string_view, std::string_view path) { return path.substr(0, 2) != "/d"; };
  std::string log;
  size_t pos = 0;
  http::RequestReader reader(&limits);
  for (int n = 0; n < 32; ++n) {
    http::RequestReader::Status st = reader.Feed({});
    while (st == http::RequestReader::Status::kNeedMore) {
      if (pos >= in.size()) return log + (reader.holding() || reader.inBody() ? "cut" : "eof");
      st = reader.Feed(in.substr(pos, piece));
      pos += piece;
    }
    if (st == http::RequestReader::Status::kReject) {
      CHECK(reader.status() != 503);
      return log + std::to_string(reader.status());
    }
    http::Request& req = reader.request();
    CHECK(req.path.size() <= req.target.size() && req.rawQuery.size() <= req.target.size());
    CHECK(req.body.size() <= lim.body);
    if (req.path.substr(0, 2) == "/d") CHECK(req.body.empty());
    log += req.method + " " + req.target + " " + std::to_string(req.versionMajor) + "." +
           std::to_string(req.versionMinor) + (reader.keepAlive() ? " keep" : " close") + "\n";
    for (size_t i = 0; i < req.header.size(); ++i) {
      std::string_view name = req.header.name(i);
      CHECK(http::Header::CanonicalKey(name) == name);
      log.append(name).append(": ").append(req.header.value(i)).append("\n");
    }
    log += std::to_string(req.body.size()) + ":" + req.body + "\n";
    std::string user = req.FormValue("username");
    log += "user=" + user + "\n";
    if (!req.body.empty()) CHECK(!http::DetectContentType(req.body).empty());
    if (!reader.keepAlive()) return log + "close";
    reader.Next();
    CHECK(budget.held() == 0);
  }
  return log + "many";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the piece size; the second: the server's limits or
  // small ones, so the limit checks are reached by small inputs.
  size_t piece = 1 + data[0] % 64;
  Limits lim = data[1] & 1 ? Limits{1u << 20, 64ull << 20} : Limits{64u + data[1], 32u + data[1]};
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string whole = serve(in, in.size() + 1, lim);
  std::string split = serve(in, piece, lim);
  CHECK(whole == split);
  return 0;
}
