#include "http/parse.h"

#include <algorithm>
#include <cstring>

#include "http/text.h"

namespace http {

namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 1u << 20;

// A field value may hold visible bytes, blanks, tabs and bytes >= 0x80.
bool validValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The line that begins at data[from]: its text without CR/LF, and where the
// next line begins. False when no LF follows.
bool nextLine(std::string_view data, size_t from, std::string_view* line, size_t* next) {
  const void* nl = std::memchr(data.data() + from, '\n', data.size() - from);
  if (!nl) return false;
  size_t end = static_cast<const char*>(nl) - data.data();
  *next = end + 1;
  if (end > from && data[end - 1] == '\r') --end;
  *line = data.substr(from, end - from);
  return true;
}

bool parseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// Connection tokens: "close" ends the connection after this request,
// "keep-alive" keeps an HTTP/1.0 one open.
void connectionTokens(std::string_view v, bool* close, bool* keepAlive) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view tok = trimBlanks(v.substr(0, comma));
    if (iequals(tok, "close")) *close = true;
    else if (iequals(tok, "keep-alive")) *keepAlive = true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

namespace {

// The bytes a Host header may hold: those of a registered name, an IP
// literal in brackets, a port, and percent escapes.
bool validHost(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ParseResult ParseRequestHead(std::string_view data, size_t maxBytes, size_t* scanned, Request* req,
                             RequestHead* head) {
  // Empty lines before the request line are ignored.
  size_t skip = 0;
  for (;;) {
    if (skip < data.size() && data[skip] == '\n') {
      ++skip;
    } else if (skip + 1 < data.size() && data[skip] == '\r' && data[skip + 1] == '\n') {
      skip += 2;
    } else {
      break;
    }
  }
  // The head ends at the first empty line.
  size_t end = 0;
  size_t i = *scanned > skip ? *scanned : skip;
  const size_t n = data.size();
  while (i < n) {
    const void* nl = std::memchr(data.data() + i, '\n', n - i);
    if (!nl) {
      i = n;
      break;
    }
    size_t p = static_cast<const char*>(nl) - data.data();
    if (p + 1 < n && data[p + 1] == '\n') {
      end = p + 2;
      break;
    }
    if (p + 2 < n && data[p + 1] == '\r' && data[p + 2] == '\n') {
      end = p + 3;
      break;
    }
    if (p + 1 >= n || (p + 2 >= n && data[p + 1] == '\r')) {
      i = p;  // the empty line may still come: look again from this LF
      break;
    }
    i = p + 1;
  }
  if (end == 0) {
    *scanned = i;
    // The blank lines before the request line count too: else a client
    // could send them without end and have them all held.
    return n > maxBytes ? ParseResult::kTooLarge : ParseResult::kIncomplete;
  }
  if (end > maxBytes) return ParseResult::kTooLarge;

  *head = RequestHead{};
  head->length = end;
  std::string_view line;
  size_t next = 0;
  nextLine(data, skip, &line, &next);

  // Request line: method SP target SP version.
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ParseResult::kBad;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return ParseResult::kBad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return ParseResult::kBad;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return ParseResult::kBad;
  if (version == "HTTP/1.1") {
    req->versionMajor = 1;
    req->versionMinor = 1;
  } else if (version == "HTTP/1.0") {
    req->versionMajor = 1;
    req->versionMinor = 0;
  } else {
    return ParseResult::kBad;
  }
  const bool http11 = req->versionMinor == 1;
  req->method.assign(method);
  req->target.assign(target);

  bool close = false, keepAliveToken = false, haveLength = false, haveTE = false;
  int hosts = 0;
  for (size_t from = next; from < end;) {
    nextLine(data, from, &line, &next);
    from = next;
    if (line.empty()) break;  // the end of the head
    // A continuation line (obsolete folding) is not accepted.
    if (line[0] == ' ' || line[0] == '\t') return ParseResult::kBad;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseResult::kBad;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isToken(name) || !validValue(value)) return ParseResult::kBad;
    switch (lowerASCII(name[0])) {
      case 'c':
        if (iequals(name, "content-length")) {
          uint64_t len = 0;
          if (!parseDecimal(value, &len)) return ParseResult::kBad;
          if (haveLength && len != head->contentLength) return ParseResult::kBad;
          haveLength = true;
          head->contentLength = len;
        } else if (iequals(name, "connection")) {
          connectionTokens(value, &close, &keepAliveToken);
        }
        break;
      case 't':
        if (iequals(name, "transfer-encoding")) {
          // Only chunked is understood, once, and only from HTTP/1.1.
          if (haveTE || !http11 || !iequals(value, "chunked")) return ParseResult::kBad;
          haveTE = true;
        }
        break;
      case 'e':
        if (http11 && iequals(name, "expect") && iequals(value, "100-continue")) head->expectContinue = true;
        break;
      case 'h':
        if (iequals(name, "host")) {
          // One Host, made of the bytes a host and port may hold.
          if (++hosts > 1 || !validHost(value)) return ParseResult::kBad;
        }
        break;
      default:
        break;
    }
    req->header.Add(name, value);
  }
  // Both framings at once is how requests are smuggled past proxies.
  if (haveTE && haveLength) return ParseResult::kBad;
  // HTTP/1.1 requires the Host header.
  if (http11 && hosts == 0) return ParseResult::kBad;
  head->chunked = haveTE;
  head->keepAlive = !close && (http11 || keepAliveToken);
  return ParseResult::kDone;
}

ParseResult ChunkedDecoder::Decode(std::string_view data, size_t* pos, uint64_t maxBody, size_t keep,
                                   std::string* body) {
  std::string_view line;
  size_t next = 0;
  for (;;) {
    if (trailers_) {
      if (!nextLine(data, *pos, &line, &next))
        return trailerBytes_ + (data.size() - *pos) > kMaxTrailerBytes ? ParseResult::kTooLarge
                                                                      : ParseResult::kIncomplete;
      trailerBytes_ += next - *pos;
      *pos = next;
      if (line.empty()) return ParseResult::kDone;
      if (trailerBytes_ > kMaxTrailerBytes) return ParseResult::kTooLarge;
      continue;
    }
    if (left_ > 0) {
      // Chunk data, taken as it comes.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - *pos));
      if (n == 0) return ParseResult::kIncomplete;
      if (body->size() < keep) body->append(data.substr(*pos, std::min(n, keep - body->size())));
      *pos += n;
      left_ -= n;
      if (left_ > 0) return ParseResult::kIncomplete;
      afterData_ = true;
    }
    if (afterData_) {
      if (*pos >= data.size()) return ParseResult::kIncomplete;
      if (data[*pos] == '\n') {
        *pos += 1;
      } else if (data[*pos] == '\r') {
        if (*pos + 1 >= data.size()) return ParseResult::kIncomplete;
        if (data[*pos + 1] != '\n') return ParseResult::kBad;
        *pos += 2;
      } else {
        return ParseResult::kBad;
      }
      afterData_ = false;
      continue;
    }
    if (!nextLine(data, *pos, &line, &next))
      return data.size() - *pos > kMaxChunkLine ? ParseResult::kBad : ParseResult::kIncomplete;
    if (next - *pos > kMaxChunkLine) return ParseResult::kBad;
    std::string_view sizeText = line.substr(0, line.find(';'));
    while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) sizeText.remove_suffix(1);
    if (sizeText.empty() || sizeText.size() > 15) return ParseResult::kBad;
    uint64_t size = 0;
    for (char c : sizeText) {
      int d = c >= '0' && c <= '9' ? c - '0' : (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f' ? lowerASCII(c) - 'a' + 10 : -1);
      if (d < 0) return ParseResult::kBad;
      size = size * 16 + static_cast<uint64_t>(d);
    }
    *pos = next;
    if (size == 0) {
      trailers_ = true;
      continue;
    }
    if (total_ + size > maxBody) return ParseResult::kTooLarge;
    total_ += size;
    left_ = size;
  }
}

}  // namespace http
