// The argument set: precedence of defaults, environment and command line,
// the command-line syntax, its failures and the usage listing.
#include "args/argset.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "args/text.h"

namespace args {
namespace {

using std::string;
using Env = std::map<string, string>;

// What one run of Parse gives back: its error, empty on success, and the text it wrote.
struct Result {
  platform::Error err;
  string out;  // what the flag parser wrote
};

// Runs Parse with a map in place of the process environment and a string in place of its output,
// so rows neither see nor disturb the real ones.
Result parse(ArgSet& set, std::vector<string> words, const Env& env = {}, const string& program = "prog") {
  Result r;
  // Parse expects the program's name as the first word, as in argv. It appears in the heading of
  // the usage listing.
  words.insert(words.begin(), program);
  r.err = set.Parse(
      words,
      [&](const string& name) -> std::optional<string> {
        auto it = env.find(name);
        // A variable that is missing gives nullopt, one that is set but empty gives an empty
        // string. The difference matters: an empty variable still overrides the default.
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [&](std::string_view s) { r.out += s; });
  return r;
}

// One argument of each type and of each way of showing its default.
ArgSet fullSet() {
  // The arguments are appended out of alphabetical order, and some defaults are texts that Parse
  // has to convert, such as 90s for a duration.
  ArgSet set = NewArgSet();
  set.Append(STRING, "port", "port to listen on", string("23456"));
  set.Append(BOOL, "verbose", "talk more", false);
  set.Append(BOOL, "v", "short verbose", true);
  set.Append(INT, "count", "how many", int64_t{3});
  set.Append(DURATION, "wait", "how long", string("90s"));
  set.Append(FLOAT, "ratio", "share", 0.1f);
  set.Append(TIME, "when", "start", string("2006-02-03"));
  set.AppendSecret(STRING, "storePass", "pass of DB", string("dflt"));
  set.Append(STRING, "user", "user name", string(""));
  return set;
}

// The listing is sorted by flag name, not by declaration. A default that is the zero of its type
// is left out, as for verbose and user, and so is a secret's. Strings are quoted, a one-letter
// boolean stays on one line, and the float 0.1 shows its digits widened to a double. A time is
// listed as a string, with its default as text.
const char* const kFullUsage =
    "Usage of prog:\n"
    "  -count int\n"
    "    \thow many (default 3)\n"
    "  -port string\n"
    "    \tport to listen on (default \"23456\")\n"
    "  -ratio float\n"
    "    \tshare (default 0.10000000149011612)\n"
    "  -storepass string\n"
    "    \tpass of DB\n"
    "  -user string\n"
    "    \tuser name\n"
    "  -v\tshort verbose (default true)\n"
    "  -verbose\n"
    "    \ttalk more\n"
    "  -wait duration\n"
    "    \thow long (default 1m30s)\n"
    "  -when string\n"
    "    \tstart (default \"2006-02-03\")\n";

// Before Parse, Get finds nothing, even for an argument already appended. Afterwards the
// upper-case and lower-case names give the same object, while the key as declared, storeAddr,
// matches neither.
TEST(ArgSetGet, NoneUntilParsedThenByEnvOrFlagName) {
  ArgSet set = NewArgSet();
  set.Append(STRING, "storeAddr", "addr", string("/x"));
  EXPECT_EQ(set.Get("storeaddr"), nullptr);
  ASSERT_FALSE(parse(set, {}).err);
  ASSERT_NE(set.Get("storeaddr"), nullptr);
  EXPECT_EQ(set.Get("STOREADDR"), set.Get("storeaddr"));
  EXPECT_EQ(set.Get("storeAddr"), nullptr);
  EXPECT_EQ(set.Get("store"), nullptr);
  EXPECT_EQ(set.Get("storeaddr")->GetString(), "/x");
}

// Later sources win: default, then environment, then command line, and on the command line the
// last use of a flag. Flags end at --, at a lone dash, at an empty word or at the first word
// without a dash, so a -store after one of these has no effect.
TEST(ArgSetParse, Precedence) {
  struct {
    Env env;
    std::vector<string> words;
    string store, port;
    bool storeGiven;  // from the environment or the command line, not the default
  } rows[] = {
      {{}, {}, "map", "23456", false},
      {{{"STORE", ""}}, {}, "", "23456", true},
      {{{"STORE", "redis"}}, {}, "redis", "23456", true},
      {{{"STORE", "redis"}}, {"-store=bolt"}, "bolt", "23456", true},
      {{{"store", "redis"}}, {}, "map", "23456", false},  // the variable's name is upper case
      {{}, {"-store", "bolt"}, "bolt", "23456", true},
      {{}, {"--store=bolt"}, "bolt", "23456", true},
      {{}, {"-store="}, "", "23456", true},
      {{}, {"-store=a=b"}, "a=b", "23456", true},
      {{}, {"-store=a", "-store", "b"}, "b", "23456", true},
      {{}, {"-store", "-port", "1"}, "-port", "23456", true},  // the next word is the value, whatever it is
      {{}, {"-port=1", "--", "-store=x"}, "map", "1", false},
      {{}, {"-port=1", "extra", "-store=x"}, "map", "1", false},
      {{}, {"-port=1", "-", "-store=x"}, "map", "1", false},
      {{}, {"", "-store=x"}, "map", "23456", false},
      {{{"PORT", "9000"}}, {"-port", "8080"}, "map", "8080", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.words));
    // Each row needs a set of its own, because a set parses once.
    ArgSet set = NewArgSet();
    set.Append(STRING, "port", "port to listen on", string("23456"));
    set.Append(STRING, "store", "type of DB", string("map"));
    Result res = parse(set, r.words, r.env);
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(set.Get("store")->GetString(), r.store);
    EXPECT_EQ(set.Get("port")->GetString(), r.port);
    // Given tells an explicit value from a default even where the value is empty, as with STORE
    // set to nothing.
    EXPECT_EQ(set.Get("store")->Given, r.storeGiven);
  }
}

TEST(ArgSetParse, FlagsOfEveryKind) {
  ArgSet set = fullSet();
  // The command line reads numbers more freely than Set does: 0x_10 is hexadecimal with an
  // underscore, giving 16, and 0x1p-2 is 1 * 2^-2 = 0.25. One dash and two dashes mean the same.
  Result res = parse(set, {"-count=0x_10", "-verbose", "-v=false", "--wait", "1.5s", "-ratio", "0x1p-2", "-when",
                           "2006-02-03 04:05:06 +0100 CET", "-storepass", "s3cret"});
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(set.Get("count")->GetInt(), 16);
  EXPECT_TRUE(set.Get("verbose")->GetBool());
  EXPECT_FALSE(set.Get("v")->GetBool());
  // 1.5 s is 1500000000 ns, the unit Duration counts in.
  EXPECT_EQ(set.Get("wait")->GetDuration(), Duration(1500000000));
  EXPECT_EQ(set.Get("ratio")->GetFloat(), 0.25f);
  EXPECT_EQ(FormatTime(set.Get("when")->GetTime()), "2006-02-03 04:05:06 +0100 CET");
  EXPECT_EQ(set.Get("storepass")->GetString(), "s3cret");
  // A boolean flag never takes the next word: "false" ends the flags here.
  ArgSet b = fullSet();
  ASSERT_FALSE(parse(b, {"-verbose", "false", "-count=1"}).err);
  EXPECT_TRUE(b.Get("verbose")->GetBool());
  // count keeps its default 3, which shows that -count=1 after the word false was not read.
  EXPECT_EQ(b.Get("count")->GetInt(), 3);
}

TEST(ArgSetParse, DefaultsAndUnusedFlagsKeepTheirValues) {
  ArgSet set = fullSet();
  // With no flags and no environment, the conversion of the defaults is the one step that changes
  // values: the text 90s becomes 90000000000 ns.
  ASSERT_FALSE(parse(set, {}).err);
  EXPECT_EQ(set.Get("count")->GetInt(), 3);
  EXPECT_EQ(set.Get("wait")->GetDuration(), Duration(90000000000));
  EXPECT_EQ(set.Get("ratio")->GetFloat(), 0.1f);
  EXPECT_TRUE(set.Get("v")->GetBool());
  EXPECT_EQ(set.Get("storepass")->GetString(), "dflt");
  // Default now holds the flag's storage handle.
  EXPECT_TRUE(std::holds_alternative<FlagHandle>(set.Get("count")->Default));
}

TEST(ArgSetParse, TimeComesOutAtMidnightUtcOfItsDate) {
  ArgSet set = NewArgSet();
  // 23:30 at -0500 is already 04:30 on February 4 in UTC, so the zone used to take the date
  // decides the result.
  set.Append(TIME, "when", "start", string("2006-02-03 23:30:00 -0500 EST"));
  set.Append(TIME, "soon", "later", string("2006-01-01"));
  ASSERT_FALSE(parse(set, {}, {{"SOON", "2h"}}).err);
  // The date as it reads in the value's own zone, not in UTC.
  EXPECT_EQ(FormatTime(set.Get("when")->GetTime()), "2006-02-03 00:00:00 +0000 UTC");
  // The variable 2h means now plus two hours. The sum is taken in local time, and just its date
  // survives, at midnight UTC.
  Time expected = AddLocal(Now(), std::chrono::hours(2));
  EXPECT_EQ(FormatTime(set.Get("soon")->GetTime()), FormatDate(expected) + " 00:00:00 +0000 UTC");
}

// The flag parser stops at the first word it can't use. Twenty nines exceed 64 bits and are
// reported as out of range, not as a parse error; bytes that don't print are escaped in the
// message; and the value of a secret is masked even when the word has too many dashes to be a
// flag.
TEST(ArgSetParse, CommandLineFailures) {
  struct {
    std::vector<string> words;
    string err;
  } rows[] = {
      {{"-storeAddr", "x"}, "flag provided but not defined: -storeAddr"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-port=1", "-user"}, "flag needs an argument: -user"},
      {{"-count=abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count", "1.0"}, "invalid value \"1.0\" for flag -count: parse error"},
      {{"-count=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-count=\xff\n"}, "invalid value \"\\xff\\n\" for flag -count: parse error"},
      {{"-ratio=x"}, "invalid value \"x\" for flag -ratio: parse error"},
      {{"-ratio=1e999"}, "invalid value \"1e999\" for flag -ratio: value out of range"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: missing unit"},
      {{"-wait=soon"}, "invalid value \"soon\" for flag -wait: parse error"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"---count=1"}, "bad flag syntax: ---count=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"---storepass=hunter2"}, "bad flag syntax: ---storepass=<hidden>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.words));
    ArgSet set = fullSet();
    Result res = parse(set, r.words);
    EXPECT_EQ(res.err.message(), r.err);
    // On a command-line failure the output is the error's own text, a line break, then the full
    // listing.
    EXPECT_EQ(res.out, r.err + "\n" + kFullUsage);
  }
}

TEST(ArgSetParse, HelpWritesOnlyTheListing) {
  for (const char* word : {"-h", "-help", "--h", "--help"}) {
    ArgSet set = fullSet();
    // Reading ends at the help word, so the bad -count=x after it isn't reported. The -port=1
    // before it was read, yet the listing still shows 23456: it gives the values from before the
    // command line.
    Result res = parse(set, {"-port=1", word, "-count=x"});
    EXPECT_EQ(res.err.message(), "flag: help requested");
    EXPECT_EQ(res.out, kFullUsage);
  }
  // Defined as a flag, -h is no longer a help request.
  ArgSet set = NewArgSet();
  // A flag of that name takes priority over the built-in meaning, so Parse succeeds and writes no
  // listing request.
  set.Append(BOOL, "h", "halt", false);
  ASSERT_FALSE(parse(set, {"-h"}).err);
  EXPECT_TRUE(set.Get("h")->GetBool());
}

TEST(ArgSetParse, ListingShowsTheValueAfterTheEnvironment) {
  ArgSet set = fullSet();
  // The environment is applied before the flags are defined, so its values take the defaults'
  // place in the listing. An empty PORT and a COUNT of 0 are zero values and lose their default
  // note, bob gains one, and the secret's value must not appear.
  Result res = parse(set, {"-h"}, {{"PORT", ""}, {"USER", "bob"}, {"STOREPASS", "hunter2"}, {"COUNT", "0"}});
  string want = kFullUsage;
  // Edits the expected listing in place. The assertion catches a fragment that no longer occurs in
  // kFullUsage, which would otherwise leave the text unedited.
  auto replace = [&](const string& from, const string& to) {
    size_t at = want.find(from);
    ASSERT_NE(at, string::npos) << from;
    want.replace(at, from.size(), to);
  };
  replace("port to listen on (default \"23456\")", "port to listen on");
  replace("user name\n", "user name (default \"bob\")\n");
  replace("how many (default 3)", "how many");
  EXPECT_EQ(res.out, want);
  EXPECT_EQ(res.out.find("hunter2"), string::npos);
}

// A set without arguments still reports unknown flags and answers a help request; the listing is
// then just its heading.
TEST(ArgSetParse, EmptySetStillReadsTheCommandLine) {
  ArgSet a = NewArgSet();
  Result res = parse(a, {"-x"});
  EXPECT_EQ(res.err.message(), "flag provided but not defined: -x");
  EXPECT_EQ(res.out, "flag provided but not defined: -x\nUsage of prog:\n");
  ArgSet b = NewArgSet();
  res = parse(b, {"-h"});
  EXPECT_EQ(res.err.message(), "flag: help requested");
  EXPECT_EQ(res.out, "Usage of prog:\n");
  ArgSet c = NewArgSet();
  // With an empty program name the heading drops the "of" part.
  res = parse(c, {"-h"}, {}, "");
  EXPECT_EQ(res.out, "Usage:\n");
  // No command line at all: nothing to read.
  ArgSet d = NewArgSet();
  d.Append(STRING, "port", "p", string("1"));
  // Not even the program's name is given here. Parse still succeeds and still applies the
  // defaults, so Get works afterwards.
  EXPECT_FALSE(d.Parse({}, [](const string&) { return std::nullopt; }, [](std::string_view) {}));
  EXPECT_EQ(d.Get("port")->GetString(), "1");
}

// The steps run in order and stop at the first error. Defaults turn count into 5 and wait into 1
// s; the environment then stores FIRST, fails on the empty COUNT and doesn't reach WAIT.
TEST(ArgSetParse, ParsesOnlyOnceEvenAfterAFailure) {
  ArgSet set = NewArgSet();
  set.Append(STRING, "first", "f", string("a"));
  set.Append(INT, "count", "c", string("5"));
  set.Append(DURATION, "wait", "w", string("1s"));
  Result res = parse(set, {}, {{"FIRST", "b"}, {"COUNT", ""}, {"WAIT", "2s"}});
  EXPECT_EQ(res.err.message(), "cannot read \"\" as an integer for $COUNT/-count: invalid syntax");
  // What the steps stored before the failure stays.
  EXPECT_EQ(set.Get("first")->GetString(), "b");
  EXPECT_EQ(set.Get("count")->Value, TaggedValue(int64_t{5}));
  EXPECT_EQ(set.Get("wait")->GetDuration(), Duration(1000000000));
  // A second Parse does nothing and reports success, so the first call's error must be kept by the
  // caller: it isn't given again.
  EXPECT_FALSE(parse(set, {"-count=7"}, {}).err);
  EXPECT_EQ(set.Get("count")->GetInt(), 5);
  // An argument appended later is never filled.
  set.Append(INT, "late", "l", string("9"));
  // The text 9 stays text, since the conversion of defaults belongs to the one Parse that has
  // already run.
  EXPECT_EQ(set.Get("late")->Value, TaggedValue(string("9")));
}

// Defaults are converted in declaration order: a becomes the integer 1, b fails because a bare
// integer is no duration, and c is still the text 3. Get works even though Parse failed.
TEST(ArgSetParse, DefaultsStepStopsAtTheFirstBadDefault) {
  ArgSet set = NewArgSet();
  set.Append(INT, "a", "", string("1"));
  set.Append(DURATION, "b", "", int64_t{5});
  set.Append(INT, "c", "", string("3"));
  Result res = parse(set, {});
  EXPECT_EQ(res.err.message(), "incompatible set of type int for arg $B/-b type time.Duration");
  EXPECT_EQ(set.Get("a")->Value, TaggedValue(int64_t{1}));
  EXPECT_EQ(set.Get("c")->Value, TaggedValue(string("3")));
}

TEST(ArgSetParse, FirstBadTimeFlagInDeclarationOrderFails) {
  ArgSet set = NewArgSet();
  set.Append(TIME, "start", "", string("2006-01-01"));
  set.Append(TIME, "end", "", string("2006-01-01"));
  // The command line names end first, but start was declared first and so gives the error. Time
  // flags are kept as text while words are read and converted in a later pass.
  Result res = parse(set, {"-end=never", "-start=someday"});
  EXPECT_EQ(res.err.message(),
            "cannot read \"someday\" as a date for $START/-start: "
            "not of the form YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE");
  // The failure comes after the flag parser has finished, so neither the error nor a listing is
  // written; the caller learns of it from the returned error.
  EXPECT_EQ(res.out, "");
  // The flag's text was already copied into Value when its conversion failed, and it stays there.
  EXPECT_EQ(set.Get("start")->Value, TaggedValue(string("someday")));
}

TEST(ArgSetParse, KeysEqualOnceLoweredDoNotParse) {
  ArgSet set = NewArgSet();
  set.Append(STRING, "storeAddr", "", string("a"));
  set.Append(STRING, "storeaddr", "", string("b"));
  Result res = parse(set, {});
  // Two keys that differ only in case would share one flag. This is found when Parse defines the
  // flags, not when the second is appended.
  EXPECT_EQ(res.err.message(), "flag redefined: storeaddr");
  // Looking up the shared name gives the argument that was appended first.
  EXPECT_EQ(set.Get("storeaddr")->GetString(), "a");
}

TEST(ArgSetParse, HugeAndBinaryWordsAreHandled) {
  // One MiB of text, to show that words aren't cut off or limited in length.
  string huge(1 << 20, 'x');
  ArgSet set = fullSet();
  // The explicit length of 2 is needed to keep the zero byte in the string. Bytes that aren't
  // valid UTF-8 must also reach the argument unchanged.
  ASSERT_FALSE(parse(set, {"-user=" + huge + "\xff\xfe", "-port", string("\0\x01", 2)}).err);
  EXPECT_EQ(set.Get("user")->GetString(), huge + "\xff\xfe");
  EXPECT_EQ(set.Get("port")->GetString(), string("\0\x01", 2));
  ArgSet bad = fullSet();
  Result res = parse(bad, {"-count=" + huge});
  // The error quotes the whole offered text without shortening it, so a message can be as long as
  // the input.
  EXPECT_EQ(res.err.message(), "invalid value \"" + huge + "\" for flag -count: parse error");
}

}  // namespace
}  // namespace args
