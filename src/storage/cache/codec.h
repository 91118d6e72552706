// The snapshot file format of the cache store kind.
//
// A snapshot is one byte string, all integers little-endian:
//
//   magic    8 bytes  "TWKCACHE"
//   version  u32      1
//   count    u64      number of records that follow
//   records  count times:
//              key length u64, key bytes,
//              value length u64, value bytes,
//              expiry i64 (nanoseconds since 1970-01-01 UTC, 0 = never)
//   checksum u32      CRC-32 (IEEE) of every byte before it
//
// Decoding checks the checksum first and then every length against the
// bytes that remain, so a damaged, truncated or foreign file is refused as a
// whole: nothing is read past the end and a forged length or count never
// causes an allocation larger than the file itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace storage::cache {

struct SnapshotRecord {
  std::string key;
  std::string value;
  int64_t expiry = 0;
};

// Builds a snapshot record by record, either whole in memory (Finish) or
// piece by piece for writing it out as it is made (Drain, then FinishStream).
// The count is known only at the end: a streamed snapshot's header holds 0
// there until FinishStream gives the bytes that belong at kCountOffset.
class SnapshotEncoder {
 public:
  SnapshotEncoder();
  void Add(std::string_view key, std::string_view value, int64_t expiry);
  // The bytes made and not yet drained.
  size_t Buffered() const { return out_.size(); }
  // A point to go back to: Rewind drops every record added after Here, as
  // long as no Drain came between them.
  struct Mark {
    size_t size;
    uint64_t count;
  };
  Mark Here() const { return {out_.size(), count_}; }
  void Rewind(Mark m) {
    out_.resize(m.size);
    count_ = m.count;
  }
  // Moves the bytes made since the last Drain into *piece (its former
  // content dropped, its buffer reused for the next bytes) and takes them
  // into the checksum.
  void Drain(std::string* piece);
  // Ends a drained snapshot: *count gets the 8 bytes that belong at
  // kCountOffset, *trailer the checksum to write after the last piece.
  // Bytes still buffered are drained into *piece first. The encoder is spent
  // afterwards.
  void FinishStream(std::string* piece, std::string* count, std::string* trailer);
  // The finished snapshot (count and checksum filled in) of an encoder never
  // drained; the encoder is spent afterwards.
  std::string Finish();

  static constexpr size_t kCountOffset = 8 + 4;

 private:
  std::string out_;
  uint64_t count_ = 0;
  bool drained_ = false;
  uint32_t sumPrefix_ = 0;  // of the bytes before the count
  uint32_t sumRest_ = 0;    // of the bytes after it
  uint64_t restLen_ = 0;
};

// Decodes a whole snapshot. On success *records holds its records in file
// order and true is returned; on any fault false is returned, *records is
// left unchanged and *why (when given) says what is wrong.
bool DecodeSnapshot(std::string_view data, std::vector<SnapshotRecord>* records, std::string* why = nullptr);

// CRC-32 with the IEEE polynomial (the checksum of zlib and PNG).
uint32_t Crc32(std::string_view data);

inline constexpr std::string_view kSnapshotMagic = "TWKCACHE";
inline constexpr uint32_t kSnapshotVersion = 1;

}  // namespace storage::cache
