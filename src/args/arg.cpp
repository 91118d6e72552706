/*
 * Builds command arguments, changes their values and reads them back by type. A new argument
 * starts with its value equal to its default; setting it replaces the value alone, so the default
 * stays available for display. The declared type decides which kinds of input are accepted and
 * which getter answers. Texts go through the readers of the text library, and a refused input
 * comes back as an error naming the argument, with the old value still in place.
 */
#include "args/arg.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "args/text.h"

namespace args {

namespace {

constexpr const char* kHidden = "<hidden>";

// Changes ASCII letters only, whatever the locale; digits and punctuation pass through, so
// "max-size" becomes "MAX-SIZE".
std::string mapCase(const std::string& s, bool upper) {
  std::string out = s;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Rounds to the nearest float; beyond the float range (past the point where
// rounding would still give FLT_MAX) the result is infinity of the same sign.
float narrow(double d) {
  // FLT_MAX plus half of its unit in the last place: values from here on
  // round away from FLT_MAX.
  constexpr double kEdge = static_cast<double>(FLT_MAX) + 0x1p103;
  // These tests must precede the cast, since converting a double outside the float range is
  // undefined. FLT_MAX is 2^128 - 2^104, so the edge is 2^128 - 2^103, exact in a double. NaN
  // fails both comparisons and stays NaN through the cast.
  if (d >= kEdge) return std::numeric_limits<float>::infinity();
  if (d <= -kEdge) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

std::shared_ptr<Arg> NewArg(Type argType, const std::string& key, const std::string& help, TaggedValue def) {
  auto a = std::make_shared<Arg>();
  a->Env = mapCase(key, true);
  a->Flag = mapCase(key, false);
  a->Help = help;
  // Copied first, because the next line moves def away. The kind of def is not compared with
  // argType here; on a mismatch the typed getter gives its fallback.
  a->Default = def;
  a->Value = std::move(def);
  a->ArgType = argType;
  return a;
}

std::string Arg::String() const {
  // A secret hides its default as well as its value; the help text is printed either way.
  std::string value = Secret ? kHidden : FormatValue(Value);
  std::string def = Secret ? kHidden : FormatValue(Default);
  return "[" + args::String(ArgType) + " $" + Env + "/-" + Flag + ", " + value + " from " + def + ", help " + Help +
         "]";
}

int64_t Arg::GetInt() const {
  auto* v = std::get_if<int64_t>(&Value);
  // Needs both the declared type and the stored kind to match. The fallback -1 looks the same as a
  // stored -1, so callers cannot tell them apart; the other getters follow the same pattern.
  return ArgType == INT && v ? *v : -1;
}

std::string Arg::GetString() const {
  auto* v = std::get_if<std::string>(&Value);
  return ArgType == STRING && v ? *v : std::string();
}

bool Arg::GetBool() const {
  auto* v = std::get_if<bool>(&Value);
  return ArgType == BOOL && v ? *v : false;
}

Duration Arg::GetDuration() const {
  auto* v = std::get_if<Duration>(&Value);
  return ArgType == DURATION && v ? *v : Duration(-1);
}

Time Arg::GetTime() const {
  auto* v = std::get_if<Time>(&Value);
  return ArgType == TIME && v ? *v : Time{788918400, 0, 0, "UTC"};  // 1995-01-01 00:00:00 UTC
}

float Arg::GetFloat() const {
  auto* v = std::get_if<float>(&Value);
  return ArgType == FLOAT && v ? *v : -1.0f;
}

// Value is assigned only after a reading succeeds, so each error return leaves it as it was.
platform::Error Arg::Set(const TaggedValue& value) {
  auto incompatible = [&] {
    return platform::Error::New("incompatible set of type " + KindName(value) + " for arg $" + Env + "/-" + Flag +
                                " type " + args::String(ArgType));
  };
  // A text that does not read: the text (unless secret), what it was read
  // as, and why not.
  auto unreadable = [&](const std::string& text, const char* as, const std::string& why) {
    // The trailing space belongs to the shown text, so leaving out a secret does not double the
    // space in the message.
    std::string shown = Secret ? "" : Quote(text) + " ";
    return platform::Error::New("cannot read " + shown + "as " + as + " for $" + Env + "/-" + Flag + ": " + why);
  };
  // Null unless the value holds a string; the text branches below depend on that.
  const std::string* text = std::get_if<std::string>(&value);
  std::string why;
  switch (ArgType) {
    case INT:
      if (auto* i = std::get_if<int64_t>(&value)) {
        Value = *i;
        return {};
      }
      if (text) {
        int64_t i;
        if (!ReadInt(*text, &i, &why)) return unreadable(*text, "an integer", why);
        Value = i;
        return {};
      }
      return incompatible();
    case STRING:
      if (text) {
        Value = *text;
        return {};
      }
      return incompatible();
    case BOOL:
      if (auto* b = std::get_if<bool>(&value)) {
        Value = *b;
        return {};
      }
      if (text) {
        bool b;
        if (!ReadBool(*text, &b, &why)) return unreadable(*text, "a boolean", why);
        Value = b;
        return {};
      }
      return incompatible();
    case DURATION:
      if (auto* d = std::get_if<Duration>(&value)) {
        Value = *d;
        return {};
      }
      if (text) {
        Duration d;
        if (!ReadDuration(*text, &d, &why)) return unreadable(*text, "a duration", why);
        Value = d;
        return {};
      }
      return incompatible();
    case TIME:
      if (auto* d = std::get_if<Duration>(&value)) {
        // The offset is resolved against the clock now, at the time of setting, so later reads
        // give a fixed moment.
        Value = AddLocal(Now(), *d);
        return {};
      }
      if (auto* t = std::get_if<Time>(&value)) {
        Value = *t;
        return {};
      }
      if (text) {
        Duration d;
        // A duration is tried before a date, so a text readable as both counts as an offset from
        // now.
        if (ReadDuration(*text, &d, &why)) {
          Value = AddLocal(Now(), d);
          return {};
        }
        Time t;
        if (!ReadDate(*text, &t, &why)) return unreadable(*text, "a date", why);
        Value = t;
        return {};
      }
      return incompatible();
    case FLOAT:
      if (auto* f = std::get_if<float>(&value)) {
        Value = *f;
        return {};
      }
      if (auto* d = std::get_if<double>(&value)) {
        Value = narrow(*d);
        return {};
      }
      if (auto* i = std::get_if<int64_t>(&value)) {
        // Large integers round: a float has 24 significant bits, so 16777217 is stored as
        // 16777216.
        Value = static_cast<float>(*i);
        return {};
      }
      if (text) {
        float f;
        if (ReadFloat32(*text, &f, &why)) {
          Value = f;
          return {};
        }
        int64_t i;
        // Reached only when the float reading failed; a text that fits neither form is reported
        // with the integer reader's reason.
        if (!ReadInt(*text, &i, &why)) return unreadable(*text, "an integer", why);
        Value = static_cast<float>(i);
        return {};
      }
      return incompatible();
  }
  // Each case above returns, so this answers only for a type value outside the listed ones.
  return incompatible();
}

}  // namespace args
