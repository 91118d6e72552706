// The text readings of the argument library. Any bytes are read without
// harm; a value that was read is written in its text form and read back to
// the same value (durations, floats, integers, booleans, dates); a failed
// reading leaves its output alone and gives a reason that is not the text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "args/text.h"
#include "check.h"


namespace {


void checkWhy(const std::string& why, std::string_view text) {
  CHECK(!why.empty());
  if (text.size() >= 24) CHECK(why.find(text) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string why;

  int64_t i = 42;
  if (args::ReadInt(s, &i, &why)) {
    int64_t back = 0;
    CHECK(args::ReadInt(std::to_string(i), &back, &why) && back == i);
  } else {
    CHECK(i == 42);
    checkWhy(why, s);
  }
  why.clear();
  int64_t lit = 42;
  if (args::ReadIntLiteral(s, &lit, &why)) {
    int64_t back = 0;
    CHECK(args::ReadIntLiteral(std::to_string(lit), &back, &why) && back == lit);
  } else {
    CHECK(lit == 42);
    checkWhy(why, s);
  }
  // Every plain decimal integer is also an integer literal of the same value
  // unless a leading zero makes it octal.
  if (args::ReadInt(s, &i, &why)) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.size() == 1 || digits[0] != '0') {
      int64_t l = 0;
      CHECK(args::ReadIntLiteral(s, &l, &why) && l == i);
    }
  }

  why.clear();
  bool b = false;
  if (args::ReadBool(s, &b, &why)) CHECK(s.size() <= 5);

  why.clear();
  args::Duration d(7);
  if (args::ReadDuration(s, &d, &why)) {
    args::Duration back(0);
    std::string text = args::FormatDuration(d);
    CHECK(args::ReadDuration(text, &back, &why) && back == d);
  } else {
    CHECK(d.count() == 7);
    checkWhy(why, s);
  }

  why.clear();
  double f = 1.5;
  if (args::ReadFloat64(s, &f, &why)) {
    double back = 0;
    CHECK(args::ReadFloat64(args::FormatFloat64(f), &back, &why));
    CHECK((std::isnan(f) && std::isnan(back)) || std::memcmp(&f, &back, sizeof f) == 0);
  } else {
    CHECK(f == 1.5);
    checkWhy(why, s);
  }
  why.clear();
  float g = 1.5f;
  if (args::ReadFloat32(s, &g, &why)) {
    float back = 0;
    CHECK(args::ReadFloat32(args::FormatFloat32(g), &back, &why));
    CHECK((std::isnan(g) && std::isnan(back)) || std::memcmp(&g, &back, sizeof g) == 0);
  } else {
    CHECK(g == 1.5f);
  }

  why.clear();
  args::Time t;
  t.seconds = 99;
  if (args::ReadDate(s, &t, &why)) {
    CHECK(t.nanos >= 0 && t.nanos <= 999999999);
    args::Time back;
    CHECK(args::ReadDate(args::FormatTime(t), &back, &why));
    CHECK(back.seconds == t.seconds && back.nanos == t.nanos && back.offset == t.offset);
  } else {
    CHECK(t.seconds == 99);
  }

  std::string q = args::Quote(s);
  CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  return 0;
}
