// One argument: names, text form, typed getters and the conversions of Set.
#include "args/arg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include "args/text.h"

namespace args {
namespace {

using std::string;

// The texts are part of error messages and of Arg's own text form. Numbers outside the enum, here
// 6 and -1, give <nil> and don't fail.
TEST(Type, Names) {
  EXPECT_EQ(String(INT), "int");
  EXPECT_EQ(String(STRING), "string");
  EXPECT_EQ(String(BOOL), "bool");
  EXPECT_EQ(String(DURATION), "time.Duration");
  EXPECT_EQ(String(TIME), "time.Time");
  EXPECT_EQ(String(FLOAT), "float32");
  EXPECT_EQ(String(static_cast<Type>(6)), "<nil>");
  EXPECT_EQ(String(static_cast<Type>(-1)), "<nil>");
}

// The key is only changed in case, with no separator put between its words: storeAddr gives
// STOREADDR and storeaddr. Value and Default start out equal.
TEST(NewArg, DerivesNamesAndStartsAtTheDefault) {
  auto a = NewArg(STRING, "storeAddr", "addr of DB", string("/x"));
  EXPECT_EQ(a->Env, "STOREADDR");
  EXPECT_EQ(a->Flag, "storeaddr");
  EXPECT_EQ(a->Help, "addr of DB");
  EXPECT_EQ(a->Value, TaggedValue(string("/x")));
  EXPECT_EQ(a->Default, TaggedValue(string("/x")));
  // Nothing is validated: a default of the wrong kind is kept as it is.
  auto odd = NewArg(static_cast<Type>(9), "", "", true);
  EXPECT_EQ(odd->Value, TaggedValue(true));
}

TEST(Arg, StringShowsTypeNamesValueAndDefault) {
  auto a = NewArg(STRING, "port", "port to listen on", string("23456"));
  EXPECT_EQ(a->String(), "[string $PORT/-port, 23456 from 23456, help port to listen on]");
  auto d = NewArg(DURATION, "wait", "how long", string("90m"));
  // Set converts the text 90m to a Duration, which prints as 1h30m0s, while Default keeps the text
  // it was given. That is why the two differ in the next check.
  ASSERT_FALSE(d->Set(d->Default));
  EXPECT_EQ(d->String(), "[time.Duration $WAIT/-wait, 1h30m0s from 90m, help how long]");
  // An argument without a value prints <nil> in both places.
  auto n = NewArg(FLOAT, "ratio", "r", TaggedValue());
  EXPECT_EQ(n->String(), "[float32 $RATIO/-ratio, <nil> from <nil>, help r]");
}

// Covers both ways a secret could show: the text form, and the error of a failed Set, which quotes
// the offered text for ordinary arguments. The type is INT so that setting the text default is
// bound to fail.
TEST(Arg, SecretIsNeverShown) {
  auto a = NewArg(INT, "storePass", "pass of DB", string("hunter2"));
  a->Secret = true;
  EXPECT_EQ(a->String(), "[int $STOREPASS/-storepass, <hidden> from <hidden>, help pass of DB]");
  platform::Error err = a->Set(a->Default);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("hunter2"), string::npos) << err.message();
}

// Offered value, and the value Set stores (nullopt: Set fails, nothing
// changes).
struct SetRow {
  Type type;
  TaggedValue offer;
  std::optional<TaggedValue> want;
};

TEST(Set, Conversions) {
  // 2006-02-03 is day 13182 after 1970-01-01: 36 years of 365 days, 9 leap days, then 33 days into
  // 2006.
  const Time utc20060203{13182 * 86400, 0, 0, "UTC"};
  // Integer text must be plain decimal, with no prefix, underscore or space. Floats are more
  // lenient: the text 1e39 is too large and fails, yet the double 1e300 becomes infinity, and the
  // integer 2^24 + 1 rounds to 16777216. Dates are read as month-day-year or year-month-day, and a
  // day that doesn't exist, such as February 30, is refused.
  const SetRow rows[] = {
      {INT, int64_t{5}, int64_t{5}},
      {INT, string("42"), int64_t{42}},
      {INT, string("+7"), int64_t{7}},
      {INT, string("0x10"), std::nullopt},
      {INT, string("1_000"), std::nullopt},
      {INT, string(""), std::nullopt},
      {INT, string(" 5"), std::nullopt},
      {INT, 1.5, std::nullopt},
      {INT, 1.5f, std::nullopt},
      {INT, true, std::nullopt},
      {STRING, string(""), string("")},
      {STRING, string("\xff any bytes"), string("\xff any bytes")},
      {STRING, int64_t{1}, std::nullopt},
      {STRING, TaggedValue(), std::nullopt},
      {BOOL, false, false},
      {BOOL, string("T"), true},
      {BOOL, string("yes"), std::nullopt},
      {BOOL, string("on"), std::nullopt},
      {BOOL, int64_t{1}, std::nullopt},
      {DURATION, Duration(7), Duration(7)},
      {DURATION, string("0"), Duration(0)},
      {DURATION, string("1h30m"), Duration(std::chrono::minutes(90))},
      {DURATION, string("5"), std::nullopt},
      {DURATION, int64_t{5}, std::nullopt},
      {TIME, utc20060203, utc20060203},
      {TIME, string("02-03-2006"), utc20060203},
      {TIME, string("2006-02-03"), utc20060203},
      {TIME, string("70-01-01"), Time{0, 0, 0, "UTC"}},
      {TIME, string("02-30-2006"), std::nullopt},
      {TIME, int64_t{5}, std::nullopt},
      {FLOAT, 2.5f, 2.5f},
      {FLOAT, string("1.5"), 1.5f},
      {FLOAT, string("1e39"), std::nullopt},
      {FLOAT, 0.1, 0.1f},
      {FLOAT, 1e300, std::numeric_limits<float>::infinity()},
      {FLOAT, -1e300, -std::numeric_limits<float>::infinity()},
      {FLOAT, static_cast<double>(std::numeric_limits<float>::max()), std::numeric_limits<float>::max()},
      {FLOAT, int64_t{(1 << 24) + 1}, 16777216.0f},
      {FLOAT, true, std::nullopt},
      {static_cast<Type>(6), string("x"), std::nullopt},
      {static_cast<Type>(-1), int64_t{1}, std::nullopt},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, since the rows share one loop.
    SCOPED_TRACE(String(r.type) + " offered " + KindName(r.offer) + " " + FormatValue(r.offer));
    // The text "before" is a marker: a Set that fails must leave it in place, and one that
    // succeeds must replace it.
    auto a = NewArg(r.type, "k", "h", string("before"));
    platform::Error err = a->Set(r.offer);
    // An expected value means Set must succeed and store exactly that kind and value; nullopt
    // means it must fail.
    if (r.want) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(a->Value, *r.want);
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(a->Value, TaggedValue(string("before")));
    }
  }
}

// There are two forms of message. A kind that can't be converted gives "incompatible set", naming
// both types; a text of a fitting kind that doesn't read gives "cannot read", quoting the text.
TEST(Set, ErrorTexts) {
  auto port = NewArg(STRING, "port", "h", TaggedValue());
  // An empty value is reported as type <nil>.
  EXPECT_EQ(port->Set(TaggedValue()).message(), "incompatible set of type <nil> for arg $PORT/-port type string");
  auto when = NewArg(TIME, "when", "h", TaggedValue());
  EXPECT_EQ(when->Set(1.5).message(), "incompatible set of type float64 for arg $WHEN/-when type time.Time");
  EXPECT_EQ(when->Set(string("02-30-2006")).message(),
            "cannot read \"02-30-2006\" as a date for $WHEN/-when: "
            "not of the form YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE");
  auto count = NewArg(INT, "count", "h", TaggedValue());
  EXPECT_EQ(count->Set(string("")).message(), "cannot read \"\" as an integer for $COUNT/-count: invalid syntax");
  // A float text that does not read reports the integer reading.
  auto ratio = NewArg(FLOAT, "ratio", "h", TaggedValue());
  EXPECT_EQ(ratio->Set(string("1e39")).message(),
            "cannot read \"1e39\" as an integer for $RATIO/-ratio: invalid syntax");
  // An unknown argument type shows as <nil> too, this time on the target's side of the message.
  auto odd = NewArg(static_cast<Type>(7), "x", "h", TaggedValue());
  EXPECT_EQ(odd->Set(string("1")).message(), "incompatible set of type string for arg $X/-x type <nil>");
}

TEST(Set, TimeFromDurationIsNowPlusIt) {
  auto a = NewArg(TIME, "when", "h", TaggedValue());
  // The duration text and the Duration value must take the same path to a time.
  for (TaggedValue offer : {TaggedValue(string("2h")), TaggedValue(Duration(std::chrono::hours(2)))}) {
    // The clock is read before and after Set, so the stored time must lie between the two readings
    // plus 2 * 3600 = 7200 seconds, however slow the run is.
    int64_t before = Now().seconds;
    ASSERT_FALSE(a->Set(offer));
    int64_t after = Now().seconds;
    Time t = a->GetTime();
    EXPECT_GE(t.seconds, before + 7200);
    EXPECT_LE(t.seconds, after + 7200);
    // The result carries the local zone's offset, not UTC's.
    EXPECT_EQ(t.offset, Now().offset);
  }
}

TEST(Arg, GettersFallBackOnOtherTypes) {
  // The time returned when an argument holds none: 9131 days after 1970-01-01, times 86400, is
  // 788918400.
  const Time kFallback{788918400, 0, 0, "UTC"};
  EXPECT_EQ(FormatTime(kFallback), "1995-01-01 00:00:00 +0000 UTC");
  // Getters don't convert or fail. On a mismatch they return a fixed value: -1, an empty string,
  // false, or the 1995 date. A caller can't tell such a -1 from a stored -1.
  auto s = NewArg(STRING, "s", "", string("x"));
  EXPECT_EQ(s->GetString(), "x");
  EXPECT_EQ(s->GetInt(), -1);
  EXPECT_EQ(s->GetBool(), false);
  EXPECT_EQ(s->GetDuration(), Duration(-1));
  EXPECT_EQ(s->GetTime(), kFallback);
  EXPECT_EQ(s->GetFloat(), -1.0f);
  auto i = NewArg(INT, "i", "", int64_t{3});
  EXPECT_EQ(i->GetInt(), 3);
  EXPECT_EQ(i->GetString(), "");
  // The type must match and the value must hold the type's kind.
  auto unconverted = NewArg(INT, "u", "", string("3"));
  // The type is INT but the value is still the text 3, since NewArg doesn't convert. Until Set has
  // run, GetInt gives the fallback.
  EXPECT_EQ(unconverted->GetInt(), -1);
  // The literal 0.5 is a double, while the getter needs a float. Setting the argument to its own
  // default does the conversion, and 0.5 is exact in both kinds.
  auto f = NewArg(FLOAT, "f", "", 0.5);
  EXPECT_EQ(f->GetFloat(), -1.0f);
  ASSERT_FALSE(f->Set(f->Default));
  EXPECT_EQ(f->GetFloat(), 0.5f);
}

}  // namespace
}  // namespace args
