/*
 * Keeps a table of named flags, reads a list of words into them and prints the usage listing.
 * Define creates one storage cell per flag and shares it through the handle; Parse writes
 * converted values into that cell, so results are read from the handle and not from the set. The
 * alternative a cell holds is the flag's kind: conversion and listing both choose by it, and a new
 * value always has the same alternative as the old one. Command-line errors go through fail, which
 * prints before it returns, while a help request prints only the listing.
 */
#include "args/flags.h"

#include "args/text.h"

namespace args {

namespace {

constexpr const char* kParseError = "parse error";

// The reading's reason as the flag messages show it.
std::string reason(const std::string& why) { return why == kOutOfRange ? kOutOfRange : kParseError; }

// The case numbers are positions of the alternatives in FlagValue, here and in setFromText.
// Reordering that variant would still compile but would mix up the kinds.
std::string kindWord(const FlagValue& v) {
  switch (v.index()) {
    case 0: return "int";
    case 1: return "string";
    case 3: return "duration";
    case 4: return "float";
  }
  return "";  // boolean flags show no kind word
}

std::string text(const FlagValue& v) {
  struct Visitor {
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(double f) const { return FormatFloat64(f); }
  };
  return std::visit(Visitor{}, v);
}

bool isZero(const FlagValue& v) {
  struct Visitor {
    bool operator()(int64_t i) const { return i == 0; }
    bool operator()(const std::string& s) const { return s.empty(); }
    bool operator()(bool b) const { return !b; }
    bool operator()(Duration d) const { return d.count() == 0; }
    // The comparison is on the text, so negative zero, which formats as "-0", counts as a non-zero
    // default and is listed.
    bool operator()(double f) const { return FormatFloat64(f) == "0"; }
  };
  return std::visit(Visitor{}, v);
}

// Stores the text as the flag's new value; on failure gives the reason.
bool setFromText(FlagValue* v, const std::string& s, std::string* why) {
  switch (v->index()) {
    case 0: {
      int64_t i;
      if (!ReadIntLiteral(s, &i, why)) return *why = reason(*why), false;
      *v = i;
      return true;
    }
    case 1: *v = s; return true;
    case 2: {
      bool b;
      if (!ReadBool(s, &b, why)) return *why = kParseError, false;
      *v = b;
      return true;
    }
    case 3: {
      Duration d;
      if (!ReadDuration(s, &d, why)) {
        // Only the general syntax reason is reworded. More precise ones pass unchanged: the text
        // "10" for a duration flag reports a missing unit.
        if (*why == kInvalidSyntax) *why = kParseError;
        return false;
      }
      *v = d;
      return true;
    }
    case 4: {
      double f;
      if (!ReadFloat64(s, &f, why)) return *why = reason(*why), false;
      *v = f;
      return true;
    }
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name, Writer out) : name_(std::move(name)), out_(std::move(out)) {}

platform::Error FlagSet::Define(const std::string& name, const std::string& usage, FlagValue def, bool hideValue,
                                FlagHandle* handle) {
  if (flags_.count(name) != 0) return platform::Error::New("flag redefined: " + name);
  Flag f;
  f.name = name;
  f.usage = usage;
  // Text and zero test are taken now, before def is moved into the storage. They also keep the
  // listing on the initial value when Parse has already overwritten the stored one.
  f.defText = text(def);
  f.zeroDefault = isZero(def);
  f.hideValue = hideValue;
  f.handle.storage = std::make_shared<FlagStorage>(FlagStorage{std::move(def)});
  *handle = f.handle;
  flags_.emplace(name, std::move(f));
  return {};
}

void FlagSet::PrintUsage() const {
  std::string b = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    size_t start = b.size();
    b += "  -" + name;
    std::string kind = kindWord(f.handle.storage->value);
    if (!kind.empty()) b += " " + kind;
    // Two blanks, the dash and a one-letter name make 4 bytes, so only a one-letter flag without a
    // kind word keeps its usage on the same line; "  -n int" is 8 bytes and breaks the line.
    b += b.size() - start <= 4 ? "\t" : "\n    \t";
    b += f.usage;
    if (!f.zeroDefault && !f.hideValue) {
      if (kind == "string")
        b += " (default " + Quote(f.defText) + ")";
      else
        b += " (default " + f.defText + ")";
    }
    b += "\n";
  }
  out_(b);
}

platform::Error FlagSet::fail(const std::string& message) const {
  out_(message + "\n");
  PrintUsage();
  return platform::Error::New(message);
}

// Finds the flag name between the leading dashes and the first "=". For "---token=abc" the name is
// "token"; if that flag hides its value, only "---token=" and the marker are shown. A word without
// "=", without a name or with an unknown name comes back whole.
std::string FlagSet::redactedWord(const std::string& word) const {
  size_t eq = word.find('=');
  if (eq == std::string::npos) return word;
  size_t start = word.find_first_not_of('-');
  if (start >= eq) return word;
  auto it = flags_.find(word.substr(start, eq - start));
  if (it == flags_.end() || !it->second.hideValue) return word;
  return word.substr(0, eq + 1) + "<hidden>";
}

platform::Error FlagSet::Parse(const std::vector<std::string>& words) {
  for (size_t next = 0; next < words.size();) {
    const std::string& s = words[next];
    if (s.size() < 2 || s[0] != '-') return {};
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return {};  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + redactedWord(s));
    ++next;
    bool hasValue = false;
    std::string value;
    // The first "=" splits the word, so "-a=b=c" gives flag a the value "b=c". The value is copied
    // out before name is cut short.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the table has no such flag, so a defined flag named h or help takes
      // precedence over the help request.
      if (name == "help" || name == "h") {
        PrintUsage();
        return platform::Error::New(kHelpRequested);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    FlagValue& stored = f.handle.storage->value;
    std::string why;
    // A boolean flag leaves the next word alone: "-v false" sets v to true, and then "false",
    // having no dash, ends the reading.
    if (std::holds_alternative<bool>(stored)) {
      if (!hasValue) {
        stored = true;
      } else if (!setFromText(&stored, value, &why)) {
        std::string shown = f.hideValue ? "<hidden>" : Quote(value);
        return fail("invalid boolean value " + shown + " for -" + name + ": " + why);
      }
      f.handle.storage->given = true;
      continue;
    }
    // The next word is taken without looking at it, which is what lets "-n -5" pass a negative
    // number.
    if (!hasValue && next < words.size()) {
      value = words[next++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (!setFromText(&stored, value, &why)) {
      std::string shown = f.hideValue ? "<hidden>" : Quote(value);
      return fail("invalid value " + shown + " for flag -" + name + ": " + why);
    }
    f.handle.storage->given = true;
  }
  return {};
}

}  // namespace args
