/*
 * Turns cache records into one snapshot byte string and back. A snapshot is a header (magic,
 * version, record count), the records, and a CRC-32 of everything before it, with integers
 * little-endian. The encoder starts with a zero count, since the total is known only at the end.
 * Finish then patches it in memory, while Drain and FinishStream hand the bytes out in pieces and
 * return the count separately. DecodeSnapshot verifies the checksum before it parses, and still
 * bounds each read through Reader.
 */
#include "storage/cache/codec.h"

#include <array>
#include <cstring>

#include <zlib.h>

namespace storage::cache {

namespace {

constexpr size_t kHeaderSize = 8 + 4 + 8;
constexpr size_t kTrailerSize = 4;
// The smallest record: two empty texts and the expiry.
constexpr size_t kMinRecordSize = 8 + 8 + 8;

// Lowest byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void putU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void store64(char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads fixed-size integers and length-prefixed byte strings, refusing to go
// past the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }

  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(byte(i)) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (left() < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(byte(i)) << (8 * i);
    pos_ += 8;
    return true;
  }
  // The length is compared with what is left, not added to pos_, so a huge value cannot wrap
  // around. On failure the length itself may already be consumed.
  bool bytes(std::string* s) {
    uint64_t n = 0;
    if (!u64(&n) || n > left()) return false;
    s->assign(data_.substr(pos_, static_cast<size_t>(n)));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool skip(size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }

 private:
  unsigned char byte(int i) const { return static_cast<unsigned char>(data_[pos_ + static_cast<size_t>(i)]); }
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

SnapshotEncoder::SnapshotEncoder() {
  out_.append(kSnapshotMagic);
  putU32(&out_, kSnapshotVersion);
  putU64(&out_, 0);  // the count, filled in at the end
}

void SnapshotEncoder::Add(std::string_view key, std::string_view value, int64_t expiry) {
  // Each field as one append: this runs once per record of a table that
  // may hold millions.
  char len[8];
  store64(len, key.size());
  out_.append(len, 8);
  out_.append(key);
  store64(len, value.size());
  out_.append(len, 8);
  out_.append(value);
  store64(len, static_cast<uint64_t>(expiry));
  out_.append(len, 8);
  ++count_;
}

// Swapping hands the buffer over without a copy; piece's old contents are dropped, its storage
// taking the next records.
void SnapshotEncoder::Drain(std::string* piece) {
  std::string_view bytes = out_;
  // The first piece begins with the header, whose count is still zero. Only the bytes before the
  // count are summed here; the count joins the checksum in FinishStream.
  if (!drained_) {
    sumPrefix_ = Crc32(bytes.substr(0, kCountOffset));
    bytes.remove_prefix(kHeaderSize);
    drained_ = true;
  }
  sumRest_ = static_cast<uint32_t>(
      crc32_z(sumRest_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  restLen_ += bytes.size();
  piece->swap(out_);
  out_.clear();
}

// The caller must put count over the zero at kCountOffset, because the trailer is computed as if
// it stood there: the sum of prefix and count is combined with that of the restLen_ record bytes,
// without rereading them.
void SnapshotEncoder::FinishStream(std::string* piece, std::string* count, std::string* trailer) {
  Drain(piece);
  count->clear();
  putU64(count, count_);
  uint32_t head = static_cast<uint32_t>(
      crc32_z(sumPrefix_, reinterpret_cast<const Bytef*>(count->data()), count->size()));
  trailer->clear();
  putU32(trailer, static_cast<uint32_t>(crc32_combine64(head, sumRest_, static_cast<z_off64_t>(restLen_))));
}

// Needs an encoder that was never drained, as out_ must still begin with the header.
std::string SnapshotEncoder::Finish() {
  std::string count;
  putU64(&count, count_);
  out_.replace(kCountOffset, 8, count);
  putU32(&out_, Crc32(out_));
  return std::move(out_);
}

bool DecodeSnapshot(std::string_view data, std::vector<SnapshotRecord>* records, std::string* why) {
  auto fail = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (data.substr(0, kSnapshotMagic.size()) != kSnapshotMagic)
    return fail(data.empty() ? "empty file" : "not a snapshot (no TWKCACHE header)");
  if (data.size() < kHeaderSize + kTrailerSize) return fail("truncated (shorter than a snapshot header)");
  std::string_view body = data.substr(0, data.size() - kTrailerSize);
  uint32_t sum = 0;
  Reader trailer(data.substr(body.size()));
  if (!trailer.u32(&sum) || sum != Crc32(body)) return fail("checksum mismatch (damaged or truncated)");

  Reader r(body);
  uint32_t version = 0;
  uint64_t count = 0;
  if (!r.skip(kSnapshotMagic.size()) || !r.u32(&version)) return fail("truncated header");
  if (version != kSnapshotVersion) return fail("unknown snapshot version " + std::to_string(version));
  // Bounds the reserve below: with 48 bytes left, a count above 48 / 24 = 2 is refused.
  if (!r.u64(&count) || count > r.left() / kMinRecordSize) return fail("record count does not fit the file");

  std::vector<SnapshotRecord> out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    SnapshotRecord rec;
    uint64_t expiry = 0;
    if (!r.bytes(&rec.key) || !r.bytes(&rec.value) || !r.u64(&expiry)) return fail("record does not fit the file");
    rec.expiry = static_cast<int64_t>(expiry);
    out.push_back(std::move(rec));
  }
  if (r.left() != 0) return fail("bytes after the last record");
  // Reached only when every record parsed, so a failure leaves the caller's records untouched.
  records->swap(out);
  return true;
}

}  // namespace storage::cache
