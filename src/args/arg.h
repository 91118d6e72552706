// One declared, typed argument: its names, help text, declared default and
// current value, the typed getters and Set, the one conversion through which
// every source (default, environment, flag) stores a value.
//
// Not safe for concurrent Set: an argument is filled on one thread at
// start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "args/type.h"
#include "platform/error.h"

namespace args {

class Arg {
 public:
  std::string Env;      // the environment variable: the key in upper case
  std::string Flag;     // the command-line flag: the key in lower case
  std::string Help;     // shown with the flag in the usage listing
  TaggedValue Default;  // the declared default; once the flag is registered,
                        // the handle of the flag's storage instead
  TaggedValue Value;    // starts as the declared default; after a successful
                        // Set, always of ArgType's kind
  Type ArgType = STRING;
  // A secret's value is never shown: not in the usage listing, not by
  // String, not in error texts. It takes part in parsing like any other.
  bool Secret = false;
  // After a successful parse: the value came from the environment (the
  // variable defined, also when empty) or the command line, not from the
  // declared default.
  bool Given = false;

  // "[TYPE $ENV/-flag, VALUE from DEFAULT, help HELP]", values in their
  // default text form (FormatValue); a secret shows "<hidden>" for both.
  std::string String() const;

  // The value when ArgType is the getter's type and Value holds its kind;
  // otherwise the fallback: -1, "", false, -1ns, 1995-01-01 00:00:00 UTC,
  // -1.0.
  int64_t GetInt() const;
  std::string GetString() const;
  bool GetBool() const;
  Duration GetDuration() const;
  Time GetTime() const;
  float GetFloat() const;

  // Converts value to ArgType's kind and stores it in Value:
  //   INT       integer; text read by ReadInt
  //   STRING    text
  //   BOOL      boolean; text read by ReadBool
  //   DURATION  duration; text read by ReadDuration
  //   TIME      duration (now plus it, local time); time point; text: read
  //             as a duration (now plus it) or else by ReadDate
  //   FLOAT     float; double (rounded to nearest, infinity beyond the
  //             range); integer (rounded to nearest); text read by
  //             ReadFloat32, or else by ReadInt and converted
  // Any other kind, and any value for a type outside the six, fails with
  // "incompatible set of type KIND for arg $ENV/-flag type TYPE". A text
  // that does not read fails with the reading's reason; for TIME the reason
  // of the full date-time form, for FLOAT the integer reading's. On failure
  // nothing changes.
  platform::Error Set(const TaggedValue& value);
};

// A new argument: Env and Flag are key in upper and lower case (ASCII
// letters are mapped, all other bytes kept), Default and Value are def.
// Nothing is validated; a default that does not fit the type is refused by
// the first Set.
std::shared_ptr<Arg> NewArg(Type argType, const std::string& key, const std::string& help, TaggedValue def);

}  // namespace args
