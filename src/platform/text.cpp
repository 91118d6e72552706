/*
 * Converts between raw bytes and their text forms: addresses, ports, error texts, hex and percent
 * escapes. Failures come back as an Error or false, and both percent decoders share one loop that
 * differs only in how it treats a malformed escape.
 */
#include "platform/text.h"

#include <cstring>

namespace platform {

Error SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  // The last colon splits, so "[::1]:80" gives "[::1]" and "80"; an unbracketed "::1:80" is
  // refused below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port in address");
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return Error::New("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error::New("too many colons in address");
  }
  // Both outputs are written only after every check, so an error leaves them unchanged. text must
  // not view *host, since p is still read after this assignment.
  host->assign(h);
  port->assign(p);
  return Error();
}

bool ParsePort(std::string_view text, int* port) {
  // Five digits at most keep n within 99999, so it cannot overflow; "00080" passes as 80.
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  *port = n;
  return true;
}

std::string SysErrorText(int err) { return LowerFirst(std::strerror(err)); }

Error SysError(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(SysErrorText(err));
  return Error::New(text);
}

void AppendHex(std::string_view data, std::string* out) {
  size_t at = out->size();
  out->resize(at + 2 * data.size());
  for (unsigned char c : data) {
    (*out)[at++] = kHexLower[c >> 4];
    (*out)[at++] = kHexLower[c & 0xf];
  }
}

void AppendPercentEncoded(std::string_view in, std::string_view keep, std::string* out) {
  out->reserve(out->size() + in.size());
  // Unsigned, so that bytes from 0x80 up index the hex digits correctly when escaped.
  for (unsigned char c : in) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos)
      out->push_back(static_cast<char>(c));
    else
      AppendPercentEscape(c, out);
  }
}

namespace {

// The one decoding loop: a bad escape fails (strict) or is kept as it is.
bool percentDecode(std::string_view in, bool plusIsSpace, bool strict, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input, so a trailing "%4" counts as malformed.
      int hi = i + 2 < in.size() ? HexValue(static_cast<unsigned char>(in[i + 1])) : -1;
      int lo = i + 2 < in.size() ? HexValue(static_cast<unsigned char>(in[i + 2])) : -1;
      if (hi >= 0 && lo >= 0) {
        out->push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
      if (strict) return false;
      // Only the '%' is copied and the next byte is examined afresh, so "%%41" becomes "%A".
      out->push_back(c);
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

bool PercentDecode(std::string_view in, bool plusIsSpace, std::string* out) {
  return percentDecode(in, plusIsSpace, true, out);
}

std::string PercentDecodeLenient(std::string_view in, bool plusIsSpace) {
  std::string out;
  // The result can be ignored because only strict decoding returns false.
  percentDecode(in, plusIsSpace, false, &out);
  return out;
}

}  // namespace platform
