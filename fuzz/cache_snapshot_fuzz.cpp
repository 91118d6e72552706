// The cache kind's snapshot decoder. Any bytes: decoding never crashes and,
// when it fails, leaves the output alone. A decoded snapshot encodes back to
// the same bytes. The records read out of the input also go through an
// encode -> decode round trip of their own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cache/codec.h"
#include "check.h"


namespace {


std::string encode(const std::vector<storage::cache::SnapshotRecord>& records) {
  storage::cache::SnapshotEncoder enc;
  for (const auto& r : records) enc.Add(r.key, r.value, r.expiry);
  return enc.Finish();
}

// Cuts the input into records: each piece up to a 0xff byte alternately
// gives a key and a value; the expiry comes from the key's bytes.
std::vector<storage::cache::SnapshotRecord> recordsFrom(std::string_view in) {
  std::vector<storage::cache::SnapshotRecord> out;
  bool key = true;
  while (!in.empty()) {
    size_t cut = in.find('\xff');
    std::string_view piece = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    if (key) {
      out.emplace_back();
      out.back().key.assign(piece);
      uint64_t e = 0;
      for (unsigned char c : piece) e = e * 131 + c;
      out.back().expiry = static_cast<int64_t>(e);
    } else {
      out.back().value.assign(piece);
    }
    key = !key;
  }
  return out;
}

bool same(const std::vector<storage::cache::SnapshotRecord>& a, const std::vector<storage::cache::SnapshotRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].value != b[i].value || a[i].expiry != b[i].expiry) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<storage::cache::SnapshotRecord> sentinel(1);
  sentinel[0].key = "untouched";
  std::vector<storage::cache::SnapshotRecord> decoded = sentinel;
  if (storage::cache::DecodeSnapshot(in, &decoded)) {
    CHECK(encode(decoded) == in);
  } else {
    CHECK(same(decoded, sentinel));
  }

  // A snapshot whose checksum is made right but whose body is the input:
  // the length checks alone must keep the decoder inside the bytes.
  std::string forged(storage::cache::kSnapshotMagic);
  forged.append(in);
  uint32_t crc = storage::cache::Crc32(forged);
  for (int i = 0; i < 4; ++i) forged.push_back(static_cast<char>(crc >> (8 * i)));
  std::vector<storage::cache::SnapshotRecord> f;
  if (storage::cache::DecodeSnapshot(forged, &f)) CHECK(encode(f) == forged);

  std::vector<storage::cache::SnapshotRecord> records = recordsFrom(in);
  std::string enc = encode(records);
  std::vector<storage::cache::SnapshotRecord> back;
  CHECK(storage::cache::DecodeSnapshot(enc, &back));
  CHECK(same(back, records));
  // Any single flipped byte is refused.
  if (!enc.empty()) {
    std::string damaged = enc;
    damaged[size % damaged.size()] ^= 0x20;
    std::vector<storage::cache::SnapshotRecord> d;
    CHECK(!storage::cache::DecodeSnapshot(damaged, &d));
  }
  return 0;
}
