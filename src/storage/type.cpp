#include "storage/type.h"

#include <array>
#include <optional>

namespace storage {

namespace {
constexpr std::array<std::string_view, 11> kNames = {
    "map", "redis", "dynomite", "bolt", "cockroach", "cache", "leveldb", "memcache", "memcachecluster", "mongo", "minio",
};
constexpr std::string_view kUnknown = "<unknown>";

// Lowers UTF-8 text by Unicode simple case mapping, as far as the result
// can still equal one of the (ASCII) kind names: ASCII letters, U+212A
// KELVIN SIGN (to k) and U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE (to i)
// are the only characters whose lower case is ASCII. Any other non-ASCII
// character, and any invalid byte, makes a match impossible: nullopt.
std::optional<std::string> lowerToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // U+212A is E2 84 AA; U+0130 is C4 B0.
    if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}
}  // namespace

std::string_view String(Type t) {
  int v = static_cast<int>(t);
  if (v >= 0 && v < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(v)];
  return kUnknown;
}

Type TypeFromString(std::string_view key) {
  std::optional<std::string> lower = lowerToAscii(key);
  if (!lower) return static_cast<Type>(-1);
  // Values 0 to 29 in order; 11 to 29 are all named "<unknown>", so the
  // first of them, 11, is the one that "<unknown>" gives.
  for (int i = 0; i < 30; ++i) {
    if (*lower == String(static_cast<Type>(i))) return static_cast<Type>(i);
  }
  return static_cast<Type>(-1);
}

}  // namespace storage
