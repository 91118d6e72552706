// Argument types and the tagged values that arguments hold.
//
// A tagged value (TaggedValue) is either nothing (std::monostate) or one
// value together with its kind: the alternative the variant holds is the
// kind. The kinds are the six argument kinds, the double-precision float,
// and the handle of a flag parser's storage (which only an argument's
// Default holds, once its flag has been registered).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace args {

// The six argument types, held in a signed 64-bit integer. Any other number
// is not a type: String gives "<nil>" for it and Set refuses every value.
enum Type : int64_t {
  INT = 0,       // int64_t
  STRING = 1,    // std::string
  BOOL = 2,      // bool
  DURATION = 3,  // Duration
  TIME = 4,      // Time
  FLOAT = 5,     // float (single precision)
};

// The kind name of a value of type t: "int", "string", "bool",
// "time.Duration", "time.Time", "float32"; "<nil>" for any other number.
std::string String(Type t);

// A signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// A time point: an instant together with the zone it is seen in. Equality
// compares the instant and the zone (offset and abbreviation).
struct Time {
  int64_t seconds = 0;       // seconds since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;         // 0 to 999999999, added to seconds
  int32_t offset = 0;        // the zone's offset east of UTC, in seconds
  std::string zone = "UTC";  // the zone's abbreviation

  friend bool operator==(const Time&, const Time&) = default;
};

// The current local time (the system clock, in the local zone).
Time Now();
// t moved by d; the zone becomes the local zone's as of the new instant.
Time AddLocal(const Time& t, Duration d);

// The value one flag holds; its alternative is the flag's kind and never
// changes.
using FlagValue = std::variant<int64_t, std::string, bool, Duration, double>;

// The flag parser's storage for one flag. The parser writes it while it
// reads the command line; whoever holds a handle reads it afterwards.
struct FlagStorage {
  FlagValue value;
  bool given = false;  // the command line named the flag (and its value was read)
};

// A handle of one flag's storage. Handles compare equal when they refer to
// the same storage.
struct FlagHandle {
  std::shared_ptr<FlagStorage> storage;
  friend bool operator==(const FlagHandle& a, const FlagHandle& b) { return a.storage == b.storage; }
};

using TaggedValue =
    std::variant<std::monostate, int64_t, std::string, bool, Duration, Time, float, double, FlagHandle>;

// The kind name of v as error texts show it: the names of String(Type) for
// the six kinds, "float64" for a double, "*flag" for a flag handle and
// "<nil>" for nothing.
std::string KindName(const TaggedValue& v);

// The default text form of v: an integer in decimal, text unchanged, true or
// false, a float in its shortest round-trip decimal form, a duration as
// 1h30m0s, a time point as "2006-01-02 15:04:05.5 +0100 CET", a flag handle
// as the storage's address in hexadecimal, and "<nil>" for nothing.
std::string FormatValue(const TaggedValue& v);

}  // namespace args
