/*
 * Fills a list of typed arguments from their declared defaults, then the environment, then the
 * command line, so that a later source overrides an earlier one. Defaults and environment texts go
 * straight through Arg::Set. Flags take a detour: a FlagSet built for this one parse is seeded
 * with the values the first two steps left, reads the words, and is then read back into the
 * arguments. The Parse without parameters only gathers the process's own words and environment for
 * the other Parse. The recorded command line is shared by the whole process, so SetCommandLine has
 * to run first.
 */
#include "args/argset.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "args/flags.h"
#include "args/text.h"

namespace args {

namespace {

// The optional tells "never recorded" from "recorded with no words"; in the second case /proc is
// not consulted. Being local to the function, the static is built on first use, whatever the order
// of other static initialisation.
std::optional<std::vector<std::string>>& recordedCommandLine() {
  static std::optional<std::vector<std::string>> words;
  return words;
}

std::vector<std::string> processCommandLine() {
  if (recordedCommandLine()) return *recordedCommandLine();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  // Each word ends in a NUL byte. The bytes a, NUL, NUL, b, NUL give "a", "" and "b": empty words
  // are kept, and the final NUL adds no extra word. A file that cannot be opened gives no words.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// write may take only part of the text, so the loop goes on with the rest. An interrupted call is
// repeated; any other failure drops what is left without a report.
void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

template <class T>
T valueOr(const TaggedValue& v, T fallback) {
  auto* p = std::get_if<T>(&v);
  return p ? *p : fallback;
}

}  // namespace

void SetCommandLine(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) words.emplace_back(argv[i]);
  recordedCommandLine() = std::move(words);
}

void ArgSet::Append(Type argType, const std::string& key, const std::string& help, TaggedValue def) {
  args_.push_back(NewArg(argType, key, help, std::move(def)));
}

void ArgSet::AppendSecret(Type argType, const std::string& key, const std::string& help, TaggedValue def) {
  Append(argType, key, help, std::move(def));
  args_.back()->Secret = true;
}

std::shared_ptr<Arg> ArgSet::Get(std::string_view key) const {
  if (!parsed_) return nullptr;
  for (const auto& a : args_)
    if (a->Env == key || a->Flag == key) return a;
  return nullptr;
}

platform::Error ArgSet::Parse() {
  return Parse(
      processCommandLine(),
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      writeStderr);
}

platform::Error ArgSet::Parse(const std::vector<std::string>& commandLine, const EnvLookup& env, const Writer& out) {
  if (parsed_) return {};
  // The set counts as parsed however the parse ends, an exception included.
  struct MarkParsed {
    bool* parsed;
    ~MarkParsed() { *parsed = true; }
  } mark{&parsed_};
  if (auto err = setValueFromDefaults()) return err;
  if (auto err = setValueFromEnv(env)) return err;
  return setValueFromFlags(commandLine, out);
}

// Set replaces Value by the converted default, so an INT declared with the text "42" holds the
// integer 42 from here on, and the flag step can rely on the kind.
platform::Error ArgSet::setValueFromDefaults() {
  for (const auto& a : args_)
    if (auto err = a->Set(a->Default)) return err;
  return {};
}

platform::Error ArgSet::setValueFromEnv(const EnvLookup& env) {
  for (const auto& a : args_) {
    std::optional<std::string> v = env(a->Env);
    if (!v) continue;
    if (auto err = a->Set(TaggedValue(std::move(*v)))) return err;
    a->Given = true;
  }
  return {};
}

platform::Error ArgSet::setValueFromFlags(const std::vector<std::string>& commandLine, const Writer& out) {
  FlagSet flags(commandLine.empty() ? std::string() : commandLine[0], out);
  for (const auto& a : args_) {
    FlagValue def;
    // The seed is the current value, not the declared default, so a value from the environment
    // shows as the default in the usage listing and survives when the flag is absent. FlagValue
    // has no time alternative, hence the text form.
    switch (a->ArgType) {
      case INT: def = valueOr<int64_t>(a->Value, 0); break;
      case STRING: def = valueOr<std::string>(a->Value, ""); break;
      case BOOL: def = valueOr<bool>(a->Value, false); break;
      case DURATION: def = valueOr<Duration>(a->Value, Duration(0)); break;
      case TIME: def = FormatDate(valueOr<Time>(a->Value, Time{})); break;
      case FLOAT: def = static_cast<double>(valueOr<float>(a->Value, 0.0f)); break;
      default: return platform::Error::New("unknown type, cannot set from flag");
    }
    FlagHandle handle;
    // This is where two arguments with the same Flag are noticed; by then defaults and environment
    // have already been stored.
    if (auto err = flags.Define(a->Flag, a->Help, std::move(def), a->Secret, &handle)) return err;
    // The handle replaces the declared default because the read-back loop finds each flag's
    // storage through it.
    a->Default = handle;
  }
  std::vector<std::string> words;
  if (commandLine.size() > 1) words.assign(commandLine.begin() + 1, commandLine.end());
  if (auto err = flags.Parse(words)) return err;
  for (const auto& a : args_) {
    const FlagStorage& storage = *std::get<FlagHandle>(a->Default).storage;
    const FlagValue& v = storage.value;
    // Given is only ever raised here, so an argument filled from the environment keeps its mark
    // when its flag is absent.
    if (storage.given) a->Given = true;
    switch (a->ArgType) {
      case INT: a->Value = std::get<int64_t>(v); break;
      case STRING: a->Value = std::get<std::string>(v); break;
      case BOOL: a->Value = std::get<bool>(v); break;
      case DURATION: a->Value = std::get<Duration>(v); break;
      case TIME:
      case FLOAT: {
        // The flag's text or double, converted by Set; should Set fail, the
        // argument keeps the flag's raw value.
        TaggedValue raw = a->ArgType == TIME ? TaggedValue(std::get<std::string>(v)) : TaggedValue(std::get<double>(v));
        a->Value = raw;
        if (auto err = a->Set(raw)) return err;
        break;
      }
    }
  }
  return {};
}

}  // namespace args
