// A set of declared arguments, filled once from three sources, each
// overriding the one before for the arguments it mentions: the declared
// defaults, then the environment, then the command line.
//
// Calling order: NewArgSet, Append per argument, Parse once, then Get and
// the typed getters. Not safe for concurrent use until Parse has returned;
// afterwards the arguments are only read and may be read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg.h"
#include "platform/error.h"

namespace args {

// Records the process's command line (the program path as invoked, then
// the words after it) for ArgSet::Parse(). Call it from main before parsing;
// when it was never called, Parse() reads /proc/self/cmdline.
void SetCommandLine(int argc, char** argv);

class ArgSet {
 public:
  // The environment as Parse sees it: the value of a variable, or nullopt
  // when it is undefined (an empty value is defined).
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
  // Where the flag parser writes its failure lines and usage listing.
  using Writer = std::function<void(std::string_view)>;

  // Makes an argument with NewArg and adds it at the end. Nothing is
  // validated and duplicates are not looked for. An argument appended after
  // Parse keeps its declared default as value.
  void Append(Type argType, const std::string& key, const std::string& help, TaggedValue def);
  // The same for a secret: its value never appears in the usage listing, in
  // String or in error texts.
  void AppendSecret(Type argType, const std::string& key, const std::string& help, TaggedValue def);

  // None while unparsed; otherwise the first argument, in declaration order,
  // whose Env or Flag equals key exactly.
  std::shared_ptr<Arg> Get(std::string_view key) const;

  // Parses the process's command line and environment; the flag parser
  // writes to standard error.
  platform::Error Parse();

  // Parses commandLine (the program path, then the words to read) and the
  // environment given by env, the flag parser writing to out. Only the first
  // call does anything; later calls succeed at once. After it, whichever way
  // it ended, the set is parsed.
  //   1. Each argument's Default is Set; the first error ends the parse.
  //   2. Each argument whose variable Env is defined (even empty) is Set from
  //      its text; the first error ends the parse.
  //   3. One flag per argument, named Flag, with Help as usage and the
  //      current value as default (TIME: its date in its own zone as
  //      YYYY-MM-DD text; FLOAT: widened to double); the flag's storage
  //      handle replaces Default. The words after the program path are read;
  //      a command-line error ends the parse (the parser has written its
  //      line and the usage listing). Then every flag is read back in
  //      declaration order: INT, STRING, BOOL, DURATION take the flag's
  //      value; TIME takes its text and Sets it; FLOAT takes the double and
  //      Sets it. The first Set that fails ends the parse.
  platform::Error Parse(const std::vector<std::string>& commandLine, const EnvLookup& env, const Writer& out);

 private:
  platform::Error setValueFromDefaults();
  platform::Error setValueFromEnv(const EnvLookup& env);
  platform::Error setValueFromFlags(const std::vector<std::string>& commandLine, const Writer& out);

  bool parsed_ = false;
  std::vector<std::shared_ptr<Arg>> args_;
};

inline ArgSet NewArgSet() { return ArgSet(); }

}  // namespace args
