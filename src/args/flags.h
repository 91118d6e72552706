// A command-line flag parser: integer, text, boolean, duration and double
// flags, a usage listing, and parsing that reports errors as values (it
// never ends the process).
//
// Syntax of the words it reads:
//   -name or --name starts a flag; names match exactly (case-sensitive).
//   A non-boolean flag takes its value attached (-name=value, -name= is the
//   empty text) or as the next word (-name value), whatever that word is.
//   A boolean flag alone means true; another value must be attached
//   (-name=false); the next word is never its value.
//   Integer flags take integer literals (ReadIntLiteral), double flags float
//   text (ReadFloat64), duration flags duration text (ReadDuration).
//   Reading stops before the first word that is not a flag (shorter than two
//   bytes, or not starting with "-"), or after the word "--".
//   A flag given more than once keeps its last value.
//
// Failures, each written to the output as one line followed by the usage
// listing (the help request writes only the listing), with the same text as
// the returned error:
//   "flag: help requested"                       -h / -help, when not defined
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"              last word, no value
//   "invalid value \"V\" for flag -NAME: REASON" REASON "parse error" or
//                                                "value out of range" for
//                                                integer and double flags, the
//                                                duration reading's reason
//   "invalid boolean value \"V\" for -NAME: parse error"
//   "bad flag syntax: WORD"                      -- or - followed by - or =
// Values are quoted with Quote. A word with bad syntax is shown whole,
// except that the value attached to a flag whose value is hidden is replaced
// by "<hidden>", so a mistyped secret flag never shows the secret.
//
// Not safe for concurrent use; made, defined and parsed on one thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "args/type.h"
#include "platform/error.h"

namespace args {

inline constexpr const char* kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  // Where the set writes its failure lines and usage listing.
  using Writer = std::function<void(std::string_view)>;

  // name heads the usage listing ("Usage of NAME:", or "Usage:" when empty).
  FlagSet(std::string name, Writer out);

  // Defines a flag of the kind of def's alternative, with def as its initial
  // value, and gives the handle of its storage. hideValue keeps the value out
  // of the usage listing and out of error texts. Defining a name twice fails
  // with "flag redefined: NAME" and leaves the first definition.
  platform::Error Define(const std::string& name, const std::string& usage, FlagValue def, bool hideValue,
                         FlagHandle* handle);

  // Reads the words (the command line without the program name). Stops at
  // the first failure; the flags read before it keep their new values.
  platform::Error Parse(const std::vector<std::string>& words);

  // Writes the usage listing: the heading line, then one entry per flag in
  // byte order of name: "  -name kind" (no kind word for booleans), then a
  // new line of four blanks and a tab and the usage text (for a one-letter
  // boolean flag a tab on the same line instead), then " (default V)" when
  // the initial value is not its kind's zero and not hidden; text defaults
  // are quoted.
  void PrintUsage() const;

 private:
  struct Flag {
    std::string name, usage;
    std::string defText;  // the initial value's text form
    bool zeroDefault = false;
    bool hideValue = false;
    FlagHandle handle;
  };

  platform::Error fail(const std::string& message) const;
  std::string redactedWord(const std::string& word) const;

  std::string name_;
  Writer out_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing needs
};

}  // namespace args
