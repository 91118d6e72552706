// Text readings and text forms: one table per reading.
#include "args/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace args {
namespace {

constexpr const char* kSyntax = kInvalidSyntax;
constexpr const char* kRange = kOutOfRange;

// A row reads `in`; `want` is the value, or nullopt with the reason `why`.
template <class T>
struct Row {
  std::string in;
  std::optional<T> want;
  // Left empty, the reason goes unchecked and the row asks just for a refusal.
  std::string why = "";
};

// Runs one table through one reader. Where the rows are written as a nested brace list, T cannot
// be deduced from them, so those calls spell it out; the ReadBool test passes a typed vector and
// need not.
template <class T, class F>
void check(const std::vector<Row<T>>& rows, F read) {
  for (const auto& r : rows) {
    // Quoted so that a failing row holding a NUL, a stray byte or a trailing space can still be
    // told apart in the output.
    SCOPED_TRACE(Quote(r.in));
    T got{};
    std::string why;
    bool ok = read(r.in, &got, &why);
    // This has to be an ASSERT: if the reader accepted text that has no expected value, going on
    // would dereference an empty optional. It also means that the first such mismatch ends the
    // table.
    ASSERT_EQ(ok, r.want.has_value()) << why;
    if (ok) {
      // Equality is exact for float and double too, so a result one rounding step off fails.
      EXPECT_EQ(got, *r.want);
    } else if (!r.why.empty()) {
      EXPECT_EQ(why, r.why);
    }
  }
}

// Plain decimal with an optional sign: the base prefixes and underscores that ReadIntLiteral takes
// are syntax errors here. The rows at the edges differ by one: 9223372036854775807 reads,
// 9223372036854775808 is out of range. The last row gives its length because a bare literal would
// end at the NUL and arrive as a valid 5.
TEST(ReadInt, Table) {
  check<int64_t>(
      {
          {"42", 42},
          {"+7", 7},
          {"-0", 0},
          {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
          {"9223372036854775807", std::numeric_limits<int64_t>::max()},
          {"9223372036854775808", std::nullopt, kRange},
          {"-9223372036854775809", std::nullopt, kRange},
          {"99999999999999999999999", std::nullopt, kRange},
          {"", std::nullopt, kSyntax},
          {"+", std::nullopt, kSyntax},
          {"0x10", std::nullopt, kSyntax},
          {"1_000", std::nullopt, kSyntax},
          {" 5", std::nullopt, kSyntax},
          {"5 ", std::nullopt, kSyntax},
          {"--5", std::nullopt, kSyntax},
          {std::string("5\0", 2), std::nullopt, kSyntax},
      },
      ReadInt);
}

// The prefix picks the base: 0x1F is 16 + 15 = 31, 0o17 and 017 are 8 + 7 = 15, 0b101 is 4 + 1 =
// 5. A leading zero alone means octal, which is why 08 is a syntax error. An underscore may stand
// between digits or right after a prefix, but not first, last or doubled. The sign counts before
// the range check: 0x8000000000000000 fits with a minus and is out of range without one.
TEST(ReadIntLiteral, Table) {
  check<int64_t>(
      {
          {"10", 10},
          {"-0x1F", -31},
          {"0X1f", 31},
          {"0o17", 15},
          {"017", 15},
          {"0b101", 5},
          {"0", 0},
          {"1_000_000", 1000000},
          {"0x_ff", 255},
          {"0_7", 7},
          {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
          {"0x8000000000000000", std::nullopt, kRange},
          {"08", std::nullopt, kSyntax},
          {"0b2", std::nullopt, kSyntax},
          {"0x", std::nullopt, kSyntax},
          {"1__0", std::nullopt, kSyntax},
          {"_1", std::nullopt, kSyntax},
          {"1_", std::nullopt, kSyntax},
          {"0x_", std::nullopt, kSyntax},
          {"", std::nullopt, kSyntax},
          {"1.0", std::nullopt, kSyntax},
      },
      ReadIntLiteral);
}

// Besides the digits and single letters, a word passes in lower case, upper case or capitalised.
// Other mixtures such as tRUE are refused, and so is surrounding space.
TEST(ReadBool, Table) {
  std::vector<Row<bool>> rows;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) rows.push_back({t, true});
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) rows.push_back({f, false});
  for (const char* bad : {"", "yes", "on", "tRUE", "TRue", "2", " true", "true "})
    rows.push_back({bad, std::nullopt, kSyntax});
  check(rows, ReadBool);
}

// Number and unit pairs add up, and one leading sign covers the whole sum, so -1.5h is minus 90
// minutes. A bare 0 needs no unit, but 5 does. Digits finer than a nanosecond are dropped without
// an error: 1.0000000001s reads as one second. In 1..5s the number ends at the second dot, where a
// unit should stand, hence "missing unit" instead of a syntax error.
TEST(ReadDuration, Table) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // 2562047h47m16.854775807s reaches this limit exactly: 2562047 * 3600 + 47 * 60 + 16 is
  // 9223372036 seconds, and the fraction supplies the last nine digits. 2562048h would be
  // 9223372800 seconds, which no longer fits.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  check<Duration>(
      {
          {"0", Duration(0)},
          {"-0", Duration(0)},
          {"300ms", Duration(300000000)},
          {"-1.5h", -Duration(minutes(90))},
          {"2h45m", Duration(hours(2) + minutes(45))},
          {"1h30m", Duration(minutes(90))},
          {"+5s", Duration(5000000000)},
          {".5s", Duration(500000000)},
          {"5.s", Duration(5000000000)},
          {"1ns", Duration(1)},
          {"1us", Duration(1000)},
          {"1\xC2\xB5s", Duration(1000)},  // micro sign
          {"1\xCE\xBCs", Duration(1000)},  // Greek small letter mu
          {"1.0000000001s", Duration(1000000000)},
          {"1.00000000000000000000000009h", Duration(hours(1))},
          {"9223372036854775807ns", Duration(kMax)},
          {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
          {"2562047h47m16.854775807s", Duration(kMax)},
          {"9223372036854775808ns", std::nullopt, kRange},
          {"2562048h", std::nullopt, kRange},
          {"", std::nullopt, kSyntax},
          {"-", std::nullopt, kSyntax},
          {".s", std::nullopt, kSyntax},
          {"5", std::nullopt, "missing unit"},
          {"1h5", std::nullopt, "missing unit"},
          {"5x", std::nullopt, "unknown unit \"x\""},
          {"5S", std::nullopt, "unknown unit \"S\""},
          {"5 s", std::nullopt, "unknown unit \" s\""},
          {"1..5s", std::nullopt, "missing unit"},
          {"s", std::nullopt, kSyntax},
          {"\xff", std::nullopt, kSyntax},
      },
      ReadDuration);
}

// Too large and too small are treated differently: 1e39 is out of range, while 1e-50 quietly
// becomes zero. Hexadecimal text scales by a power of two, so 0x1.8p1 is 1.5 * 2 = 3 and 0X_1P-2
// is 1/4. 0x1p128 lies just past the largest float.
TEST(ReadFloat32, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  check<float>(
      {
          {"1.5", 1.5f},
          {"-2", -2.0f},
          {"+.5", 0.5f},
          {"1e3", 1000.0f},
          {"1E-2", 0.01f},
          {"0.1", 0.1f},
          {"1_000.5", 1000.5f},
          {"1e1_0", 1e10f},
          {"0x1.8p1", 3.0f},
          {"0X_1P-2", 0.25f},
          {"inf", inf},
          {"-Infinity", -inf},
          {"+INF", inf},
          {"1e-50", 0.0f},
          {"16777217", 16777216.0f},  // rounded once, to even
          {"3.4028235e38", std::numeric_limits<float>::max()},
          {"1e39", std::nullopt, kRange},
          {"-1e39", std::nullopt, kRange},
          {"0x1p128", std::nullopt, kRange},
          {"", std::nullopt, kSyntax},
          {".", std::nullopt, kSyntax},
          {"1e", std::nullopt, kSyntax},
          {"0x1.8", std::nullopt, kSyntax},  // hexadecimal needs its p exponent
          {"1p3", std::nullopt, kSyntax},
          {"1__0", std::nullopt, kSyntax},
          {"_1", std::nullopt, kSyntax},
          {"1_.5", std::nullopt, kSyntax},
          {"infin", std::nullopt, kSyntax},
          {"+nan", std::nullopt, kSyntax},
          {"1.5 ", std::nullopt, kSyntax},
          {"1.2.3", std::nullopt, kSyntax},
      },
      ReadFloat32);
  float f;
  std::string why;
  // NaN stays out of the table because it compares unequal to itself, so the equality check in
  // `check` would fail even on a correct reading.
  ASSERT_TRUE(ReadFloat32("NaN", &f, &why));
  EXPECT_TRUE(std::isnan(f));
}

TEST(ReadFloat64, WidensTheRange) {
  check<double>(
      {
          {"1e39", 1e39},
          {"0.1", 0.1},
          {"1e308", 1e308},
          {"1e309", std::nullopt, kRange},
          {"1e-400", 0.0},
      },
      ReadFloat64);
}

// The short forms are tried in order and the first that yields a real date wins, so 06-01-02 is
// June 1st, 2002, although form 7 would fit as well. Two-digit years turn at 69: 68 is 2068, 69 is
// 1969. When no form fits, the reason comes from the full form, even for 02-30-2006, which has the
// shape of form 1 but names no real day.
TEST(ReadDate, Table) {
  // Time holds UTC seconds, nanoseconds, zone offset in seconds and zone name. In the full-form
  // rows 04:05:06 is 14706 seconds into the day, and the offset is subtracted to get UTC: -0700
  // adds 7 * 3600, +0530 takes off 19800.
  auto utc = [](int64_t days) { return Time{days * 86400, 0, 0, "UTC"}; };
  // 36 years of 365 days, 9 leap days from 1972 to 2004, 31 days of January and 2 more: 13140 + 9
  // + 31 + 2.
  const int64_t d20060203 = 13182;  // days from 1970-01-01
  check<Time>(
      {
          {"02-03-2006", utc(d20060203)},                         // form 1
          {"02/03/2006", utc(d20060203)},                         // form 2
          {"02-03-06", utc(d20060203)},                           // form 3
          {"02/03/06", utc(d20060203)},                           // form 4
          {"2006-02-03", utc(d20060203)},                         // form 5
          {"2006/02/03", utc(d20060203)},                         // form 6
          {"70-01-01", utc(0)},                                   // form 7: form 3 refuses month 70
          {"70/01/01", utc(0)},                                   // form 8
          {"06-01-02", utc(11839)},                               // form 3 wins: 2002-06-01
          {"12-31-68", utc(36159)},                               // 2068-12-31
          {"01-01-69", utc(-365)},                                // 1969-01-01
          {"02-29-2004", utc(12477)},                             // leap day
          {"0001-01-01", utc(-719162)},
          {"2006-02-03 04:05:06 +0000 UTC", Time{d20060203 * 86400 + 14706, 0, 0, "UTC"}},
          {"2006-02-03 04:05:06.5 -0700 MST", Time{d20060203 * 86400 + 14706 + 7 * 3600, 500000000, -25200, "MST"}},
          {"2006-02-03 04:05:06.000000001 +0530 IST", Time{d20060203 * 86400 + 14706 - 19800, 1, 19800, "IST"}},
          {"2006-02-03 04:05:06 +0400 +04", Time{d20060203 * 86400 + 14706 - 14400, 0, 14400, "+04"}},
          {"02-30-2006", std::nullopt, "not of the form YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE"},
          {"02-29-2006", std::nullopt},
          {"13-01-2006", std::nullopt},
          {"2-3-2006", std::nullopt},
          {"2006-02-03 ", std::nullopt},
          {"", std::nullopt},
          {"2006-02-30 00:00:00 +0000 UTC", std::nullopt, "day out of range"},
          {"2006-13-01 00:00:00 +0000 UTC", std::nullopt, "month out of range"},
          {"2006-02-03 24:00:00 +0000 UTC", std::nullopt, "hour out of range"},
          {"2006-02-03 00:00:60 +0000 UTC", std::nullopt, "second out of range"},
          {"2006-02-03 00:00:00 +0000 utc", std::nullopt},
          {"2006-02-03 00:00:00 +0000 UTCXYZ", std::nullopt},
          {"2006-02-03 00:00:00. +0000 UTC", std::nullopt},
          {"2006-02-03 00:00:00.1234567890 +0000 UTC", std::nullopt},
          {"2006-02-03 00:00:00 0000 UTC", std::nullopt},
      },
      ReadDate);
}

// Below one second a single unit with a fraction is used; from one second up the text runs from
// the largest nonzero unit down to seconds and keeps zero fields between, as in 1h0m0.000000001s.
// The smallest value has its own row because its magnitude does not fit in int64_t, so negating it
// first would overflow.
TEST(FormatDuration, Table) {
  struct {
    int64_t ns;
    const char* want;
  } rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {300000000, "300ms"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {5400000000000, "1h30m0s"},
      {-5400000000000, "-1h30m0s"},
      {3600000000001, "1h0m0.000000001s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FormatDuration(Duration(r.ns)), r.want);
    Duration back;
    std::string why;
    // Reading the text back shows that no nanosecond is lost, and that ReadDuration takes the
    // micro sign written here.
    ASSERT_TRUE(ReadDuration(FormatDuration(Duration(r.ns)), &back, &why)) << r.want;
    EXPECT_EQ(back.count(), r.ns);
  }
}

// The wall clock is the stored seconds plus the offset: 1136239445 - 25200 falls at 15:04:05.
// Nanoseconds count forward even before 1970, so -1 with 999999999 is the last nanosecond of 1969.
TEST(FormatTime, RoundTripsThroughTheFullDateForm) {
  struct {
    Time t;
    const char* want;
  } rows[] = {
      {Time{0, 0, 0, "UTC"}, "1970-01-01 00:00:00 +0000 UTC"},
      {Time{1136239445, 0, -25200, "MST"}, "2006-01-02 15:04:05 -0700 MST"},
      {Time{1136214245, 120000000, 19800, "IST"}, "2006-01-02 20:34:05.12 +0530 IST"},
      {Time{-1, 999999999, 0, "UTC"}, "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FormatTime(r.t), r.want);
    Time back;
    std::string why;
    ASSERT_TRUE(ReadDate(FormatTime(r.t), &back, &why)) << why;
    EXPECT_EQ(back, r.t);
  }
  EXPECT_EQ(FormatDate(Time{1136239445, 0, -25200, "MST"}), "2006-01-02");
  // The day is the one in the value's own zone: this instant is 22:04:05 UTC on January 2nd, and
  // ten hours later it is already the 3rd.
  EXPECT_EQ(FormatDate(Time{1136239445, 0, 36000, "AEST"}), "2006-01-03");
}

// The text carries just enough digits to read back as the same value of its own width.
TEST(FormatFloat, ShortestRoundTrip) {
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1.5f), "1.5");
  EXPECT_EQ(FormatFloat32(16777216.0f), "16777216");
  EXPECT_EQ(FormatFloat32(-std::numeric_limits<float>::infinity()), "-inf");
  // Widened to double, 0.1f is no longer the double nearest to 0.1, so 17 digits are needed to
  // tell the two apart.
  EXPECT_EQ(FormatFloat64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(FormatFloat64(0), "0");
}

TEST(Quote, Table) {
  struct {
    std::string in;
    const char* want;
  } rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xff\xC3", R"("\xff\xc3")"},               // invalid bytes, a cut-off character
      {"\xC0\xAF", R"("\xc0\xaf")"},               // overlong encoding
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},       // surrogate
      {"\xC2\xA0\xE2\x80\xA8", R"("\u00a0\u2028")"},  // no-break space, line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& r : rows) EXPECT_EQ(Quote(r.in), r.want);
}

}  // namespace
}  // namespace args
