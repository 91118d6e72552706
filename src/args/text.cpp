/*
 * Converts text to integers, booleans, durations, floats and times, formats such values as text,
 * and quotes strings for messages, all with ASCII rules that do not depend on the locale. Each
 * reader returns true after storing its result, or false with a reason in why and the output left
 * as it was. Numbers are read as a sign and an unsigned magnitude, and the range is checked when
 * the two are joined. Dates and times share one pair of calendar conversions, which count days
 * from 1970-01-01. Duration errors use Quote to show an unknown unit.
 */
#include "args/text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/text.h"

namespace args {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// 99 is above every base in use, so one comparison of the digit with the base rejects both foreign
// characters and letters too large for the base.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  char l = lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Underscores in a number literal (sign already removed) must each stand
// between two digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  // Only the class of the previous character matters. "0x_1F" passes because the prefix counts as
  // a digit; "1__2", "_1", "1_" and "1_.5" fail.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    hex = lower(s[1]) == 'x';
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Magnitude digits into an unsigned value with an explicit negative flag;
// true when it fits int64_t.
bool fitSigned(uint64_t mag, bool neg, int64_t* out) {
  // 2^63 is one more than the largest int64_t but exactly the magnitude of the smallest. It is
  // therefore accepted only with a minus sign, and mapped directly because a positive int64_t
  // cannot hold it for negation.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (mag > kLimit) return false;
    *out = mag == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag >= kLimit) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

}  // namespace

// Plain decimal digits after an optional sign. A leading zero has no meaning here: "010" is 10,
// while ReadIntLiteral reads it as octal 8.
bool ReadInt(std::string_view s, int64_t* out, std::string* why) {
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return *why = kInvalidSyntax, false;
  uint64_t mag = 0;
  // Overflow is only noted and the scan goes on, so that a bad character further along still gives
  // the syntax reason: twenty nines followed by x is invalid syntax, not out of range.
  bool overflow = false;
  for (char c : d) {
    if (!isDigit(c)) return *why = kInvalidSyntax, false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: mag * 10 + digit
    // fits exactly when mag is at most (max - digit) / 10.
    if (mag > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      overflow = true;
    else
      mag = mag * 10 + digit;
  }
  if (overflow || !fitSigned(mag, neg, out)) return *why = kOutOfRange, false;
  return true;
}

// Takes the base from the prefix: "0x1F" is 31, "0b101" is 5, "017" and "0o17" are 15, "1_000" is
// 1000. The sign comes before the prefix.
bool ReadIntLiteral(std::string_view s, int64_t* out, std::string* why) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return *why = kInvalidSyntax, false;
  // Kept with its prefix, since the underscore check has to see the prefix to allow "0x_1F".
  const std::string_view literal = d;
  unsigned base = 10;
  if (d[0] == '0') {
    // A prefix counts only when something follows it. A bare "0x" falls through to octal, where x
    // is no digit, and so fails as invalid syntax.
    if (d.size() >= 3 && lower(d[1]) == 'x') {
      base = 16;
      d.remove_prefix(2);
    } else if (d.size() >= 3 && lower(d[1]) == 'o') {
      base = 8;
      d.remove_prefix(2);
    } else if (d.size() >= 3 && lower(d[1]) == 'b') {
      base = 2;
      d.remove_prefix(2);
    } else {
      base = 8;  // the leading 0 itself is a digit of the value
    }
  }
  uint64_t mag = 0;
  bool overflow = false, underscores = false;
  for (char c : d) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit = static_cast<unsigned>(digitValue(c));
    if (digit >= base) return *why = kInvalidSyntax, false;
    if (mag > (std::numeric_limits<uint64_t>::max() - digit) / base)
      overflow = true;
    else
      mag = mag * base + digit;
  }
  // The loop skips underscores wherever they stand, so "0x_" would come out as 0 without this
  // check.
  if (underscores && !underscoresOK(literal)) return *why = kInvalidSyntax, false;
  if (overflow || !fitSigned(mag, neg, out)) return *why = kOutOfRange, false;
  return true;
}

bool ReadBool(std::string_view s, bool* out, std::string* why) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return *out = true, true;
  for (auto f : kFalse)
    if (s == f) return *out = false, true;
  *why = kInvalidSyntax;
  return false;
}

// Adds up parts of a number and a unit: "1h30m" is 3600 s plus 1800 s, or 5400000000000 ns. Units
// may come in any order and may repeat.
bool ReadDuration(std::string_view s, Duration* out, std::string* why) {
  using u128 = unsigned __int128;
  // 128 bits leave room for the products before the range check: a whole part of up to 2^63 times
  // the 3.6e12 ns of an hour stays near 2^105.
  constexpr u128 kLimit = u128{1} << 63;
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (d == "0") return *out = Duration(0), true;
  if (d.empty()) return *why = kInvalidSyntax, false;
  u128 total = 0;
  while (!d.empty()) {
    // Only the first part can fail here, because the unit scan below takes everything up to the
    // next digit or point. "1h 30m" is therefore refused for its unit "h " and not for its syntax.
    if (!(d[0] == '.' || isDigit(d[0]))) return *why = kInvalidSyntax, false;
    // The whole part.
    u128 whole = 0;
    size_t i = 0;
    for (; i < d.size() && isDigit(d[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(d[i] - '0');
      if (whole > kLimit) return *why = kOutOfRange, false;
    }
    bool digits = i > 0;
    // The fraction: up to 19 digits are kept, later ones cannot change a
    // whole nanosecond of any unit and are dropped.
    uint64_t frac = 0, scale = 1;
    if (i < d.size() && d[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < d.size() && isDigit(d[i]); ++i) {
        // 19 digits keep both frac and scale within 64 bits, as 10^19 is below 2^64.
        if (i - start < 19) {
          frac = frac * 10 + static_cast<unsigned>(d[i] - '0');
          scale *= 10;
        }
      }
      digits = digits || i > start;
    }
    // A number may lack digits on one side of the point, as in "1.s" or ".5s", but not on both.
    if (!digits) return *why = kInvalidSyntax, false;
    d.remove_prefix(i);
    size_t u = 0;
    while (u < d.size() && d[u] != '.' && !isDigit(d[u])) ++u;
    std::string_view unitText = d.substr(0, u);
    d.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText.empty()) return *why = "missing unit", false;
    // Microseconds have three spellings: us, and the s preceded by either the micro sign or the
    // Greek letter mu, both compared as UTF-8 bytes.
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000;
    else if (unitText == "m")
      unit = 60ull * 1000000000;
    else if (unitText == "h")
      unit = 3600ull * 1000000000;
    else
      return *why = "unknown unit " + Quote(unitText), false;
    // "1.5h" gives 1 * 3.6e12 plus 5 * 3.6e12 / 10, together 5.4e12 ns. Multiplying before
    // dividing keeps the fraction; what is left below a nanosecond is cut off, so "0.5ns" is 0.
    u128 part = whole * unit + u128{frac} * unit / scale;
    if (part > kLimit) return *why = kOutOfRange, false;
    total += part;
    if (total > kLimit) return *why = kOutOfRange, false;
  }
  if (neg) {
    *out = total == kLimit ? Duration(std::numeric_limits<int64_t>::min())
                           : Duration(-static_cast<int64_t>(total));
  } else {
    // A total of exactly 2^63 got past the checks above for the sake of the smallest negative
    // duration; a positive one cannot hold it.
    if (total == kLimit) return *why = kOutOfRange, false;
    *out = Duration(static_cast<int64_t>(total));
  }
  return true;
}

namespace {

// Syntax check and clean-up of a float text without its sign; fills the
// text for from_chars (underscores and the hex prefix removed), whether it
// is hexadecimal, and an estimate of the value's magnitude (the exponent of
// its leading digit, in the base's own power: 10 or 2) that tells overflow
// from underflow when the reading is out of range.
bool scanFloat(std::string_view s, std::string* clean, bool* hex, int64_t* magnitude, bool* zero) {
  size_t i = 0;
  *hex = false;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    *hex = true;
    i = 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false, nonzero = false;
  int64_t intDigits = 0;  // digits before the point, from the first nonzero one
  int64_t fracZeros = 0;  // zeros after the point before the first nonzero digit
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
      clean->push_back(c);
      continue;
    }
    // In hexadecimal text e is a digit, which is why the exponent mark there is p.
    bool digit = *hex ? digitValue(c) < 16 : isDigit(c);
    if (!digit) break;
    sawDigits = true;
    clean->push_back(c);
    if (!sawDot) {
      if (nonzero || c != '0') ++intDigits;
    } else if (!nonzero && c == '0') {
      ++fracZeros;
    }
    if (c != '0') nonzero = true;
  }
  if (!sawDigits) return false;
  int64_t exp = 0;
  char expMark = *hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expMark) {
    clean->push_back(s[i]);
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      clean->push_back(s[i]);
      ++i;
    }
    // A digit must follow the mark and its sign directly, so "1e", "1e+" and "1e_5" are refused.
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean->push_back(s[i]);
      // The estimate stops growing once it reaches 10^9, so a very long exponent cannot overflow
      // it. The cleaned text still gets every digit.
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    if (expNeg) exp = -exp;
  } else if (*hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoresOK(s)) return false;
  *zero = !nonzero;
  // "1234.5e10" gives 4 + 10 = 14 and "0.00123" gives -2. The value is rough, but only its sign is
  // used, and only for numbers far outside the type's range. A hexadecimal digit counts as four
  // binary places.
  int64_t lead = intDigits > 0 ? intDigits : -fracZeros;
  *magnitude = (*hex ? 4 * lead : lead) + exp;
  return true;
}

// The sign is taken off first because from_chars accepts no plus sign, and it is put back at the
// end, so "-0" gives negative zero. Infinity and nan are recognised before the syntax scan, which
// knows only digits.
template <class F>
bool readFloat(std::string_view s, F* out, std::string* why) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (equalFold(d, "inf") || equalFold(d, "infinity")) {
    *out = neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return true;
  }
  // Compared with the whole text, not the part after the sign, so "+nan" and "-nan" go on to the
  // scan and fail there.
  if (equalFold(s, "nan")) return *out = std::numeric_limits<F>::quiet_NaN(), true;
  std::string clean;
  bool hex = false, zero = false;
  int64_t magnitude = 0;
  if (!scanFloat(d, &clean, &hex, &magnitude, &zero)) return *why = kInvalidSyntax, false;
  F v = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars reports too large and too small alike. "1e400" has the estimate 401 and is refused;
  // "1e-400" has -399 and becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    if (!zero && magnitude > 0) return *why = kOutOfRange, false;
    v = 0;  // below the smallest magnitude: rounds to zero
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return *why = kInvalidSyntax, false;
  }
  *out = neg ? -v : v;
  return true;
}


bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table; callers check the month before they ask for its
// length.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (the well-known era-based conversion, exact for every int64_t year
// that the arithmetic can hold).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end: January and February
  // belong to the year before. 1970-01-01 becomes year 1969, era 4, year 369 of the era, day 306,
  // and the sum comes to 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. This is
  // already needed for January of year 0, which becomes year -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the number from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 135080 of an era, which is 1970-01-01,
  // gives 134991 / 365 = 369, the March-based year used above.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// A fixed-width field of decimal digits at s[pos].
bool field(std::string_view s, size_t pos, size_t width, int* out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// One of the date-only forms, written with MM, DD, YYYY, YY and separators.
bool readDateOnly(std::string_view s, std::string_view layout, Time* out) {
  int year = -1, month = 0, day = 0;
  size_t pos = 0;
  for (size_t i = 0; i < layout.size();) {
    std::string_view rest = layout.substr(i);
    int v = 0;
    // YYYY has to be tested before YY, which would match its first half.
    if (rest.starts_with("YYYY")) {
      if (!field(s, pos, 4, &v)) return false;
      year = v, pos += 4, i += 4;
    } else if (rest.starts_with("YY")) {
      if (!field(s, pos, 2, &v)) return false;
      // Two-digit years run from 1969 to 2068: 69 is 1969 and 68 is 2068.
      year = v >= 69 ? 1900 + v : 2000 + v, pos += 2, i += 2;
    } else if (rest.starts_with("MM")) {
      if (!field(s, pos, 2, &v)) return false;
      month = v, pos += 2, i += 2;
    } else if (rest.starts_with("DD")) {
      if (!field(s, pos, 2, &v)) return false;
      day = v, pos += 2, i += 2;
    } else {
      if (pos >= s.size() || s[pos] != layout[i]) return false;
      ++pos, ++i;
    }
  }
  // Text left over means the wrong form, so a short layout cannot accept the beginning of a longer
  // date.
  if (pos != s.size()) return false;
  if (month < 1 || month > 12) return false;
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) return false;
  *out = Time{daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400, 0, 0, "UTC"};
  return true;
}

bool zoneName(std::string_view z) {
  // A zone is three to five capital letters, or a sign with two or four digits such as "+03" or
  // "+0530". The name is only stored; the offset field alone decides the instant.
  if (z.size() >= 3 && z.size() <= 5) {
    bool letters = true;
    for (char c : z) letters = letters && c >= 'A' && c <= 'Z';
    if (letters) return true;
  }
  if ((z.size() == 3 || z.size() == 5) && (z[0] == '+' || z[0] == '-')) {
    for (char c : z.substr(1))
      if (!isDigit(c)) return false;
    return true;
  }
  return false;
}

// The full form: YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE.
bool readDateTime(std::string_view s, Time* out, std::string* why) {
  const char* kShape = "not of the form YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE";
  int year, month, day, hour, minute, second, offH, offM;
  auto at = [&](size_t i, char c) { return i < s.size() && s[i] == c; };
  if (!field(s, 0, 4, &year) || !at(4, '-') || !field(s, 5, 2, &month) || !at(7, '-') ||
      !field(s, 8, 2, &day) || !at(10, ' ') || !field(s, 11, 2, &hour) || !at(13, ':') ||
      !field(s, 14, 2, &minute) || !at(16, ':') || !field(s, 17, 2, &second))
    return *why = kShape, false;
  // 19 is the length of "YYYY-MM-DD hh:mm:ss", all of which has just been matched.
  size_t pos = 19;
  int32_t nanos = 0;
  if (at(pos, '.')) {
    size_t start = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return *why = kShape, false;
    // Missing digits count as zeros, so ".25" becomes 250000000 ns.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  // The order of the tests matters: substr throws when its start lies past the end, and the blank
  // required at pos + 6 guarantees that pos + 7 does not.
  if (!at(pos, ' ') || !(at(pos + 1, '+') || at(pos + 1, '-')) || !field(s, pos + 2, 2, &offH) ||
      !field(s, pos + 4, 2, &offM) || !at(pos + 6, ' ') || !zoneName(s.substr(pos + 7)))
    return *why = kShape, false;
  bool offNeg = s[pos + 1] == '-';
  // The shape is complete by now, so these checks can name the part that is wrong. The month comes
  // before the day because the day's limit depends on it.
  if (month < 1 || month > 12) return *why = "month out of range", false;
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
    return *why = "day out of range", false;
  if (hour > 23) return *why = "hour out of range", false;
  if (minute > 59) return *why = "minute out of range", false;
  if (second > 59) return *why = "second out of range", false;
  if (offH > 23 || offM > 59) return *why = "zone offset out of range", false;
  // The offset is subtracted from the local time to get UTC: 12:00:00 +0200 has offset 7200 and is
  // stored as 10:00:00 UTC.
  int32_t offset = (offH * 3600 + offM * 60) * (offNeg ? -1 : 1);
  int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second;
  *out = Time{local - offset, nanos, offset, std::string(s.substr(pos + 7))};
  return true;
}

// Appends v in decimal, zero-padded to width.
void appendPadded(std::string* out, int64_t v, int width) {
  // The sign is not counted in the width: -5 with width 4 gives "-0005".
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out->push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out->push_back('0');
  *out += digits;
}

}  // namespace

// The text is rounded straight to float; going through double would round twice and could give a
// neighbouring value.
bool ReadFloat32(std::string_view s, float* out, std::string* why) { return readFloat(s, out, why); }
bool ReadFloat64(std::string_view s, double* out, std::string* why) { return readFloat(s, out, why); }

bool ReadDate(std::string_view s, Time* out, std::string* why) {
  // The order settles ambiguous texts, month first: "01-02-03" is 2 January 2003. "13-02-03" has
  // no month 13, so it falls through to YY-MM-DD and is 3 February 2013.
  static constexpr std::string_view kForms[] = {"MM-DD-YYYY", "MM/DD/YYYY", "MM-DD-YY", "MM/DD/YY",
                                                "YYYY-MM-DD", "YYYY/MM/DD", "YY-MM-DD", "YY/MM/DD"};
  for (auto form : kForms)
    if (readDateOnly(s, form, out)) return true;
  // When nothing fits, the reason comes from this form alone, even if the text was meant as a
  // short date.
  return readDateTime(s, out, why);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // The digits of u / 10^prec with its fraction, trailing zeros dropped.
  auto fixed = [](uint64_t v, int prec) {
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    std::string frac = std::to_string(v % p);
    // Division drops the zeros at the front of the fraction, and they must come back: 1050 with
    // prec 3 splits into "1" and "50", is padded to "050" and ends as "1.05".
    frac.insert(0, static_cast<size_t>(prec) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) s += "." + frac;
    return s;
  };
  std::string out = neg ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + fixed(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return out + fixed(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  // From one second up, smaller units are printed even when zero: 5400 s gives "0s" here, then 90
  // minutes, and in the end "1h30m0s".
  std::string secText = fixed(secs % 60 * 1000000000 + u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins == 0) return out + secText;
  uint64_t hours = mins / 60;
  if (hours == 0) return out + std::to_string(mins) + "m" + secText;
  return out + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + secText;
}

namespace {
template <class F>
std::string shortest(F f) {
  // to_chars without a precision writes the shortest text that reads back as the same value of
  // type F, so a float 0.1 stays "0.1". It adds no NUL; r.ptr marks the end.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string FormatFloat32(float f) { return shortest(f); }
std::string FormatFloat64(double f) { return shortest(f); }

std::string FormatDate(const Time& t) {
  int64_t local = t.seconds + t.offset;
  // Rounds down, so that times before 1970 fall on the right day: -1 gives day -1, which is
  // 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  std::string out;
  appendPadded(&out, y, 4);
  out.push_back('-');
  appendPadded(&out, m, 2);
  out.push_back('-');
  appendPadded(&out, d, 2);
  return out;
}

std::string FormatTime(const Time& t) {
  int64_t local = t.seconds + t.offset;
  // The remainder of a negative number is negative, so a day is added and the remainder taken
  // again: -1 gives 86399, or 23:59:59, matching the day FormatDate prints.
  int64_t secOfDay = ((local % 86400) + 86400) % 86400;
  std::string out = FormatDate(t);
  out.push_back(' ');
  appendPadded(&out, secOfDay / 3600, 2);
  out.push_back(':');
  appendPadded(&out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  appendPadded(&out, secOfDay % 60, 2);
  if (t.nanos != 0) {
    std::string frac = std::to_string(t.nanos);
    // nanos must lie below 10^9, or the padding count would wrap. 5000000 is padded to "005000000"
    // and printed as ".005".
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t off = t.offset;
  out += off < 0 ? " -" : " +";
  // The sign is already written, so both fields need the absolute value: -5400 gives " -0130".
  off = off < 0 ? -off : off;
  appendPadded(&out, off / 3600, 2);
  appendPadded(&out, off / 60 % 60, 2);
  out += " " + t.zone;
  return out;
}

namespace {

// Decodes one UTF-8 character at s[i]; 0 when the bytes there are not a
// valid, shortest encoding of a Unicode scalar value.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  char32_t v;
  if (c < 0x80) return *r = c, 1;
  // C0 and C1 could only start an overlong form, and bytes above F4 only values past U+10FFFF, so
  // neither is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Some overlong forms and the surrogates have well-formed bytes and show only in the decoded
  // value.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *r = v;
  return n;
}

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // Controls, format characters, separators other than the ASCII blank,
  // private use and noncharacters.
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& g : kNot)
    if (r >= g.lo && r <= g.hi) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  using platform::kHexLower;
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeUTF8(s, i, &r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next and valid characters after a
      // broken one stay readable. A lone byte 0x80 becomes \x80.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 15]);
      ++i;
      continue;
    }
    // Both characters are printable, so this test has to come before the one that copies printable
    // text as it is.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out.push_back(kHexLower[r >> 4]);
            out.push_back(kHexLower[r & 15]);
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out += digits == 4 ? "\\u" : "\\U";
            for (int k = digits - 1; k >= 0; --k) out.push_back(kHexLower[(r >> (4 * k)) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace args
