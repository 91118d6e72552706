// The shared byte-level text helpers.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/text.h"

TEST(Text, SplitHostPort) {
  struct Case {
    // A null err marks a row that must split; host and port are compared only there. Brackets are
    // stripped, so "[::1]:9100" gives "::1" and "9100", while a bare "::1:80" is refused.
    const char *in, *host, *port, *err;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", nullptr},
      {":9100", "", "9100", nullptr},
      {"[::1]:9100", "::1", "9100", nullptr},
      {"[]:1", "", "1", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"[:80", nullptr, nullptr, "missing ']' in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that an output left untouched shows: for ":9100" the host must turn
    // from "x" into the empty string.
    std::string host = "x", port = "y";
    platform::Error err = platform::SplitHostPort(c.in, &host, &port);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err;
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(Text, ParsePort) {
  struct Case {
    const char* in;
    int want;  // -1: refused
  } cases[] = {{"0", 0}, {"80", 80}, {"65535", 65535}, {"00080", 80}, {"65536", -1}, {"", -1},
               {"-1", -1}, {"+80", -1}, {"123456", -1}, {"8 0", -1}};
  for (const auto& c : cases) {
    // -7 is neither a port nor the -1 marker, so a success that leaves port unset fails. Leading
    // zeros do not change the value: "00080" gives 80.
    int port = -7;
    bool ok = platform::ParsePort(c.in, &port);
    EXPECT_EQ(ok, c.want >= 0) << c.in;
    if (ok) {
      EXPECT_EQ(port, c.want) << c.in;
    }
  }
}

TEST(Text, PercentDecode) {
  struct Case {
    const char* in;
    bool plus;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"a%20b", false, "a b"}, {"a+b", true, "a b"}, {"a+b", false, "a+b"}, {"%41%7a%7A", false, "Azz"},
      {"%", false, nullptr},   {"%4", false, nullptr}, {"%4g", false, nullptr}, {"100%", true, nullptr},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // The result must replace this text, not follow it: an empty input has to leave an empty
    // output.
    std::string out = "junk";
    bool ok = platform::PercentDecode(c.in, c.plus, &out);
    EXPECT_EQ(ok, c.want != nullptr) << c.in;
    if (ok) {
      EXPECT_EQ(out, c.want) << c.in;
      // The lenient form agrees wherever the strict one decodes.
      EXPECT_EQ(platform::PercentDecodeLenient(c.in, c.plus), c.want) << c.in;
    }
  }
  // Bad escapes stay as they are; good ones beside them are still decoded.
  EXPECT_EQ(platform::PercentDecodeLenient("%4g%41+%", true), "%4gA %");
  EXPECT_EQ(platform::PercentDecodeLenient("a%2", false), "a%2");
  std::string nul;
  ASSERT_TRUE(platform::PercentDecode("%00%ff", false, &nul));
  // The length is given because the first byte is NUL; without it the literal would end there and
  // build an empty string.
  EXPECT_EQ(nul, std::string("\0\xff", 2));
}

TEST(Text, HexAndErrors) {
  std::string out = "=";
  platform::AppendHex(std::string("\x00\x7f\xff", 3), &out);
  EXPECT_EQ(out, "=007fff");
  std::string esc;
  platform::AppendPercentEscape(0xab, &esc);
  EXPECT_EQ(esc, "%AB");
  EXPECT_EQ(platform::SysErrorText(ENOENT), "no such file or directory");
}

TEST(Text, PercentEncodeTokensAndFolding) {
  std::string out = ">";
  platform::AppendPercentEncoded("aZ9-._~ /+\xff", "", &out);
  EXPECT_EQ(out, ">aZ9-._~%20%2F%2B%FF");
  out.clear();
  // The second argument names bytes to leave alone: "/" stays here but became %2F above, and the
  // space is escaped both times.
  platform::AppendPercentEncoded("a/b c", "/", &out);
  EXPECT_EQ(out, "a/b%20c");

  for (unsigned char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(platform::IsTokenByte(c)) << c;
  // Taken as unsigned char, 0x80 and 0xff arrive as 128 and 255, not as negative values where
  // plain char is signed.
  for (unsigned char c : std::string_view(" \t\"(),/:;<=>?@[\\]{}\x7f\x80\xff", 22)) EXPECT_FALSE(platform::IsTokenByte(c)) << int(c);
  EXPECT_FALSE(platform::IsTokenByte(0));

  EXPECT_TRUE(platform::EqualsFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(platform::EqualsFold("Content-Type", "Content-Typ"));
  // These two differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would match
  // them.
  EXPECT_FALSE(platform::EqualsFold("\xc0", "\xe0"));  // ASCII letters only
  EXPECT_EQ(platform::LowerFirst("Bad file"), "bad file");
  EXPECT_EQ(platform::LowerFirst("4xx"), "4xx");
}

TEST(Text, PutDecimalAndBytes) {
  const struct {
    uint64_t n;
    // A minimum, filled with leading zeros: 7 at width 6 gives 000007, while 12345 at width 3
    // keeps all five digits.
    int width;
    const char* want;
  } cases[] = {
      {0, 0, "0"},           {9, 0, "9"},         {10, 0, "10"},        {99, 0, "99"},
      {100, 0, "100"},       {404, 0, "404"},     {12345, 0, "12345"},  {1234567, 0, "1234567"},
      {7, 6, "000007"},      {999999, 6, "999999"}, {12345, 3, "12345"}, {0, 2, "00"},
      {18446744073709551615u, 0, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    char buf[platform::kDecimalRoom + 4] = {};
    char* end = platform::PutBytes(buf, "=");
    // Continues where PutBytes ended, just past the "=". The string is then built from buf up to
    // the new end, so no terminator is relied on.
    end = platform::PutDecimal(end, c.n, c.width);
    EXPECT_EQ(std::string(buf, end), std::string("=") + c.want) << c.n;
  }
}
