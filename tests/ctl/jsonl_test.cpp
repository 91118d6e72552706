// The export line format: every record goes out and comes back byte for
// byte, and lines that are not export lines are refused.
#include <gtest/gtest.h>

#include "ctl/jsonl.h"

namespace {

using ctl::LineKind;
using storage::Record;

// Each record is encoded, parsed back and compared field by field. The cases cover empty fields,
// JSON escapes, control bytes including NUL, multi-byte UTF-8 and bytes that are not UTF-8.
TEST(Jsonl, RecordsRoundTrip) {
  std::string all;
  // Holds every byte value once, so it has a newline, a NUL and invalid UTF-8 in one value.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const Record cases[] = {
      {"alice", "users", "0f8e2a3c-0000-4000-8000-000000000000"},
      {"", "", ""},
      {"q\"uote\\back/slash", "tab\tnl\ncr\r", std::string("\x00\x1f\x7f", 3)},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "users", "\xf4\x8f\xbf\xbf"},  // up to U+10FFFF
      {"\xc0\xaf", "users", "overlong"},                                      // not UTF-8: base64
      {"ns", "k", "\xed\xa0\x80"},                                            // a surrogate: base64
      {"ns", "k", all},
  };
  for (const Record& r : cases) {
    std::string line;
    ctl::AppendRecordLine(&line, r);
    ASSERT_TRUE(line.ends_with("\n"));
    // The first newline must also be the last character: one inside a field has to be escaped, or
    // a reader splitting at newlines would cut the record in two.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
    LineKind kind;
    Record back;
    uint64_t n = 0;
    // ParseLine takes the line without its newline. An error ends the test here, so kind is not
    // read unset.
    ASSERT_FALSE(ctl::ParseLine(std::string_view(line).substr(0, line.size() - 1), &kind, &back, &n)) << line;
    EXPECT_EQ(kind, LineKind::kRecord);
    EXPECT_EQ(back.ns, r.ns);
    EXPECT_EQ(back.key, r.key);
    EXPECT_EQ(back.value, r.value);
  }
  std::string line;
  // The round trip would also pass if every field went out as base64; the exact text rules that
  // out.
  ctl::AppendRecordLine(&line, {"alice", "users", "id"});
  EXPECT_EQ(line, "{\"ns\":\"alice\",\"key\":\"users\",\"value\":\"id\"}\n") << "plain text stays readable";
}

TEST(Jsonl, FirstAndClosingLines) {
  LineKind kind;
  Record r;
  uint64_t n = 0;
  std::string h = ctl::HeaderLine(), t = ctl::TrailerLine(1234567);
  ASSERT_FALSE(ctl::ParseLine(h.substr(0, h.size() - 1), &kind, &r, &n));
  EXPECT_EQ(kind, LineKind::kHeader);
  ASSERT_FALSE(ctl::ParseLine(t.substr(0, t.size() - 1), &kind, &r, &n));
  EXPECT_EQ(kind, LineKind::kTrailer);
  // The trailer's record count comes back through n.
  EXPECT_EQ(n, 1234567u);
  // Written by hand with blanks between tokens and escapes: the same.
  ASSERT_FALSE(ctl::ParseLine(" { \"key\" : \"us\\u0065rs\" , \"value\":\"\\ud83d\\ude00\",\"ns64\":\"YWI=\" } ", &kind, &r, &n));
  EXPECT_EQ(r.ns, "ab");
  EXPECT_EQ(r.key, "users");
  EXPECT_EQ(r.value, "\xf0\x9f\x98\x80");
}

// Among the subtler cases, "YQ" lacks its padding, "YR==" leaves non-zero bits after its one byte,
// and the long count exceeds 64 bits.
TEST(Jsonl, RefusesWhatIsNotAnExportLine) {
  const char* cases[] = {
      "",
      "{",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":\"v\"",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":\"v\"} x",
      "{\"ns\":\"a\",\"key\":\"users\"}",
      "{\"ns\":\"a\",\"ns64\":\"YQ==\",\"key\":\"users\",\"value\":\"v\"}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":\"v\",\"extra\":\"x\"}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":\"v\",\"end\":true,\"records\":1}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":1}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value64\":\"YQ\"}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value64\":\"YR==\"}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":\"\\x41\"}",
      "{\"ns\":\"a\",\"key\":\"users\",\"value\":\"\\ud800\"}",
      "{\"ns\":\"\xff\",\"key\":\"users\",\"value\":\"v\"}",
      "{\"ns\":\"a\tb\",\"key\":\"users\",\"value\":\"v\"}",
      "{\"format\":\"tarnwick-export\",\"version\":2}",
      "{\"format\":\"other\",\"version\":1}",
      "{\"end\":true,\"records\":-1}",
      "{\"end\":true,\"records\":01}",
      "{\"end\":false,\"records\":1}",
      "{\"end\":true,\"records\":99999999999999999999999}",
      "{}",
  };
  for (const char* line : cases) {
    LineKind kind;
    Record r;
    uint64_t n = 0;
    platform::Error err = ctl::ParseLine(line, &kind, &r, &n);
    EXPECT_TRUE(err) << line;
    // Checked only on an error, so an accepted line fails once and the remaining cases still run.
    if (err) {
      EXPECT_TRUE(err.message().starts_with("not an export line: ")) << err.message();
    }
  }
}

}  // namespace
