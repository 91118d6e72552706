// The snapshot format: round trips, and every damaged, truncated, forged or
// foreign input refused as a whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/cache/codec.h"

namespace storage::cache {
namespace {

std::string sample() {
  SnapshotEncoder enc;
  enc.Add("alice/users", "0b6f3c1e-uuid", 0);
  enc.Add("", "", -5);
  enc.Add(std::string("k\0ey", 4), std::string("\0\xff\x01", 3), INT64_MAX);
  return enc.Finish();
}

void put64(std::string* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A body (everything before the checksum) sealed with a correct checksum, so
// that only the structure checks can refuse it.
std::string seal(std::string body) {
  uint32_t c = Crc32(body);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(c >> (8 * i)));
  return body;
}

std::string header(uint32_t version, uint64_t count) {
  std::string h(kSnapshotMagic);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(version >> (8 * i)));
  put64(&h, count);
  return h;
}

TEST(SnapshotCodec, RoundTripKeepsBytesAndExpiry) {
  std::vector<SnapshotRecord> got;
  ASSERT_TRUE(DecodeSnapshot(sample(), &got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "alice/users");
  EXPECT_EQ(got[0].value, "0b6f3c1e-uuid");
  EXPECT_EQ(got[0].expiry, 0);
  EXPECT_EQ(got[1].key, "");
  EXPECT_EQ(got[1].value, "");
  EXPECT_EQ(got[1].expiry, -5);
  EXPECT_EQ(got[2].key, std::string("k\0ey", 4));
  EXPECT_EQ(got[2].value, std::string("\0\xff\x01", 3));
  EXPECT_EQ(got[2].expiry, INT64_MAX);

  ASSERT_TRUE(DecodeSnapshot(SnapshotEncoder().Finish(), &got));
  EXPECT_TRUE(got.empty());
}

// A snapshot written piece by piece, with the count put in at the end, is
// byte for byte the one made whole in memory, for any cut into pieces.
TEST(SnapshotCodec, StreamedSnapshotEqualsTheWholeOne) {
  for (int records : {0, 1, 7, 1000}) {
    for (int drainEvery : {1, 3, 1000}) {
      SnapshotEncoder whole, streamed;
      std::string file, piece, count, trailer;
      for (int i = 0; i < records; ++i) {
        std::string key = "user" + std::to_string(i) + "/users", value(static_cast<size_t>(i % 50), 'v');
        whole.Add(key, value, i);
        streamed.Add(key, value, i);
        if (i % drainEvery == 0) {
          streamed.Drain(&piece);
          file += piece;
        }
      }
      streamed.FinishStream(&piece, &count, &trailer);
      file += piece + trailer;
      ASSERT_EQ(count.size(), 8u);
      file.replace(SnapshotEncoder::kCountOffset, 8, count);
      EXPECT_EQ(file, whole.Finish()) << records << " records, drained every " << drainEvery;
    }
  }
}

TEST(SnapshotCodec, Crc32MatchesTheStandardCheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(SnapshotCodec, EveryTruncationAndEveryFlippedByteIsRefused) {
  const std::string good = sample();
  std::vector<SnapshotRecord> out{{"untouched", "x", 0}};
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(DecodeSnapshot(std::string_view(good).substr(0, n), &out)) << "prefix of " << n;
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    EXPECT_FALSE(DecodeSnapshot(bad, &out)) << "byte " << i;
  }
  ASSERT_EQ(out.size(), 1u);  // a refused input leaves the output alone
  EXPECT_EQ(out[0].key, "untouched");
}

TEST(SnapshotCodec, ForeignAndForgedInputsAreRefused) {
  std::string oneRecord = header(kSnapshotVersion, 1);
  put64(&oneRecord, 1);
  oneRecord += "k";
  put64(&oneRecord, 1);
  oneRecord += "v";
  put64(&oneRecord, 0);

  std::string hugeKey = header(kSnapshotVersion, 1);
  put64(&hugeKey, UINT64_MAX);  // a key length far past the end
  hugeKey += std::string(16, 'x');

  std::string wrongMagic = header(kSnapshotVersion, 0);
  wrongMagic[0] = 'X';

  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty file", ""},
      {"text file", "hello, this is not a snapshot\n"},
      {"unsealed", header(kSnapshotVersion, 0)},
      {"wrong magic", seal(wrongMagic)},
      {"future version", seal(header(kSnapshotVersion + 1, 0))},
      {"count larger than the file", seal(header(kSnapshotVersion, UINT64_MAX))},
      {"count one more than the records", seal(header(kSnapshotVersion, 2) + oneRecord.substr(20))},
      {"key length past the end", seal(hugeKey)},
      {"bytes after the last record", seal(oneRecord + "junk")},
  };
  for (const auto& c : cases) {
    std::vector<SnapshotRecord> out;
    EXPECT_FALSE(DecodeSnapshot(c.data, &out)) << c.name;
  }
  std::vector<SnapshotRecord> out;
  ASSERT_TRUE(DecodeSnapshot(seal(oneRecord), &out));  // the forgeries' base is valid
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace storage::cache
