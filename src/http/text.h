// Byte-level text helpers shared by the HTTP layer's readers (request heads,
// targets, forms). ASCII only: HTTP's syntax is defined over bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace http {

// The value of a hexadecimal digit, or -1.
inline int hexValue(char c) { return platform::HexValue(static_cast<unsigned char>(c)); }

inline char lowerASCII(char c) { return platform::LowerASCII(c); }

// Equal but for the letter case of ASCII letters.
inline bool iequals(std::string_view a, std::string_view b) { return platform::EqualsFold(a, b); }

// s without leading and trailing blanks and tabs.
inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Copies v into s, whose buffer is kept from one request to the next: an
// append into the cleared buffer, cheaper than the general assign. A v
// that lies in s's own buffer (a header field set from another's value)
// takes the assign, which allows for it.
inline void copyInto(std::string* s, std::string_view v) {
  const std::less<const char*> before;
  if (!before(v.data(), s->data()) && before(v.data(), s->data() + s->capacity() + 1)) {
    s->assign(v);
    return;
  }
  s->clear();
  s->append(v.data(), v.size());
}

// A byte of a token (a method or a header name): letters, digits and
// !#$%&'*+-.^_`|~.
inline bool isTokenByte(unsigned char c) { return platform::IsTokenByte(c); }

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenByte(c)) return false;
  return true;
}

}  // namespace http
