// Small byte-level text helpers shared across the tree: host:port splitting,
// system error texts, big-endian numbers, hex digits, percent escapes, HTTP tokens and ASCII
// case folding. Each works on bytes as
// they are (no locale) and allocates only for its output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Splits "host:port", where the host may be empty (every interface, or this
// machine: the caller decides) or a bracketed IPv6 literal ("[::1]:80").
// The port is the text after the last colon, unchecked. The error gives the
// reason only ("missing port in address", "missing ']' in address", "too
// many colons in address"), for the caller to put its context before it.
Error SplitHostPort(std::string_view text, std::string* host, std::string* port);

// The port text as a number 0..65535; false for anything else (empty, signs,
// more than five digits).
bool ParsePort(std::string_view text, int* port);

// text with its first letter lowered (ASCII), as error texts read here.
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// strerror(err) with a lower-case first letter: "no such file or directory".
// Every system error text of the tree is this one, except where a text is
// fixed by the service's answers or tests (the memcache kind's and the TLS
// settings' keep strerror's capital letter).
std::string SysErrorText(int err);
// "what: text of err", as in "open /tmp/x: is a directory".
Error SysError(std::string_view what, int err);

// Writes n as 4 bytes at p, the most significant first (big-endian), into
// room the caller has made (as the writers below), and gives the end.
inline char* PutU32BE(char* p, uint32_t n) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return p + 4;
}

// Appends n as 4 bytes, the most significant first (big-endian).
inline void AppendU32BE(uint32_t n, std::string* out) {
  char b[4];
  PutU32BE(b, n);
  out->append(b, 4);
}

// The 4 bytes at p as a number, the most significant first.
inline uint32_t LoadU32BE(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(p[i]);
  return n;
}

// Writers into room the caller has made (a buffer, or a string resized for
// its longest text): each writes at p and gives the end of what it wrote.
// n in decimal, zero-padded to width digits: at most kDecimalRoom bytes.
inline constexpr size_t kDecimalRoom = 20;
inline char* PutDecimal(char* p, uint64_t n, int width = 0) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char buf[kDecimalRoom];
  char* const end = buf + sizeof buf;
  char* q = end;
  while (n >= 100) {  // two digits at a time, from the last
    const uint64_t pair = n % 100;
    n /= 100;
    q -= 2;
    q[0] = kPairs[2 * pair];
    q[1] = kPairs[2 * pair + 1];
  }
  if (n >= 10) {
    q -= 2;
    q[0] = kPairs[2 * n];
    q[1] = kPairs[2 * n + 1];
  } else {
    *--q = static_cast<char>('0' + n);
  }
  while (end - q < width && q > buf) *--q = '0';
  const size_t len = static_cast<size_t>(end - q);
  for (size_t i = 0; i < len; ++i) p[i] = q[i];
  return p + len;
}
inline char* PutBytes(char* p, std::string_view s) {
  if (!s.empty()) __builtin_memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Lower-case and upper-case hex digits.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of one hex digit (either case), or -1.
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes of data as lower-case hex, two digits a byte.
void AppendHex(std::string_view data, std::string* out);

// Appends "%XX" (upper-case digits) for the byte c.
inline void AppendPercentEscape(unsigned char c, std::string* out) {
  out->push_back('%');
  out->push_back(kHexUpper[c >> 4]);
  out->push_back(kHexUpper[c & 0xf]);
}

// Appends in with every byte but the unreserved ones (ASCII letters, digits
// and -._~) and those of keep percent-escaped ("%XX", upper-case digits).
void AppendPercentEncoded(std::string_view in, std::string_view keep, std::string* out);

// Resolves the percent escapes of in into *out (replacing its content); with
// plusIsSpace, '+' reads as a blank (form encoding). False, with *out
// unspecified, when a '%' is not followed by two hex digits.
bool PercentDecode(std::string_view in, bool plusIsSpace, std::string* out);

// As PercentDecode, but a '%' not followed by two hex digits stays as it is
// (for texts from a peer that are taken as they come).
std::string PercentDecodeLenient(std::string_view in, bool plusIsSpace);

// A byte of an HTTP token (a method or a header name): letters, digits and
// !#$%&'*+-.^_`|~.
inline bool IsTokenByte(unsigned char c) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (int b = '0'; b <= '9'; ++b) t[b] = true;
    for (int b = 'a'; b <= 'z'; ++b) t[b] = true;
    for (int b = 'A'; b <= 'Z'; ++b) t[b] = true;
    for (unsigned char b : std::string_view("!#$%&'*+-.^_`|~")) t[b] = true;
    return t;
  }();
  return kTable[c];
}

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the letter case of ASCII letters.
inline bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

}  // namespace platform
