// Text readings and text forms of the values arguments and flags hold.
//
// Every reading consumes the whole text (nothing is trimmed) and accepts any
// byte string without harm. On failure it returns false, leaves *out alone
// and sets *why to a short reason that does not repeat the text: one of
// kInvalidSyntax and kOutOfRange, or a reason of its own (durations, dates).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "args/type.h"

namespace args {

inline constexpr const char* kInvalidSyntax = "invalid syntax";
inline constexpr const char* kOutOfRange = "value out of range";

// An optional "+" or "-", then one or more decimal digits; the value must
// fit in int64_t.
bool ReadInt(std::string_view s, int64_t* out, std::string* why);

// An integer literal as flags take it: an optional sign, then decimal
// digits, or 0x / 0o / 0b followed by hexadecimal / octal / binary digits,
// or a leading 0 followed by octal digits; single underscores may separate
// digits (and follow a prefix). The value must fit in int64_t.
bool ReadIntLiteral(std::string_view s, int64_t* out, std::string* why);

// Exactly one of 1 t T TRUE true True (true) or 0 f F FALSE false False.
bool ReadBool(std::string_view s, bool* out, std::string* why);

// An optional sign, then one or more pairs of a decimal number (an optional
// fraction after a point; at least one digit) and a unit: ns, us, µs (micro
// sign U+00B5 or Greek mu U+03BC), ms, s, m, h. "0" alone is zero. Digits of
// a fraction below one nanosecond are dropped. The total must fit in int64_t
// nanoseconds.
bool ReadDuration(std::string_view s, Duration* out, std::string* why);

// A decimal number with optional fraction and exponent (e or E), or 0x and a
// hexadecimal mantissa with a binary exponent after p or P (required), each
// with an optional sign; or inf / infinity (optionally signed) or nan, in any
// letter case. Single underscores may separate digits. The value is rounded
// once, to the nearest value of the target precision; a value beyond the
// target's range fails with kOutOfRange, one below its smallest magnitude
// reads as zero.
bool ReadFloat32(std::string_view s, float* out, std::string* why);
bool ReadFloat64(std::string_view s, double* out, std::string* why);

// A calendar date in the first of these forms that fits the whole text:
//   1 MM-DD-YYYY   2 MM/DD/YYYY   3 MM-DD-YY   4 MM/DD/YY
//   5 YYYY-MM-DD   6 YYYY/MM/DD   7 YY-MM-DD   8 YY/MM/DD
//   9 YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE
// Fields have fixed width with leading zeros; a two-digit year YY means 19YY
// for 69 to 99 and 20YY for 00 to 68; days are checked against the month.
// Forms 1 to 8 give midnight UTC. In form 9 the fraction has one to nine
// digits, the offset (sign, hours 00-23, minutes 00-59) fixes the instant,
// and ZONE (three to five capital letters, or a sign and two or four digits
// as zones without a name are written) is kept as the zone's abbreviation.
// On failure *why is the reason form 9 gave.
bool ReadDate(std::string_view s, Time* out, std::string* why);

// Text forms.
std::string FormatDuration(Duration d);   // 1h30m0s, 1.5s, 300ms, 1.5µs, 10ns, 0s
std::string FormatFloat32(float f);       // shortest round-trip decimal
std::string FormatFloat64(double f);      // shortest round-trip decimal
std::string FormatTime(const Time& t);    // 2006-01-02 15:04:05[.fraction] -0700 MST
std::string FormatDate(const Time& t);    // 2006-01-02, in t's own zone

// s in double quotes with backslash escapes: \" and \\; \a \b \f \n \r \t \v;
// \xNN for other control bytes and for bytes that are not valid UTF-8;
// \uNNNN or \UNNNNNNNN for characters that are not printable (controls,
// format characters, separators other than the ASCII blank, private use and
// noncharacters). Everything else is copied unchanged.
std::string Quote(std::string_view s);

}  // namespace args
