#include "http/parse.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/text.h"

namespace http {

namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 1u << 20;

// The classes of a byte in a request head, one table for all of them:
//   kToken:  a byte of a method or a header name;
//   kTarget: a byte of a request target (none of the controls, blank, DEL);
//   kValue:  a byte of a field value (visible bytes, blank, tab, bytes >= 0x80);
//   kHost:   a byte of a Host value (a registered name, an IP literal in
//            brackets, a port, percent escapes).
enum : unsigned char { kToken = 1, kTarget = 2, kValue = 4, kHost = 8 };
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c > 0x20 && c != 0x7F) t[c] |= kTarget;
    if ((c >= 0x20 || c == '\t') && c != 0x7F) t[c] |= kValue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) t[c] |= kToken | kHost;
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= kToken;
  for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[c] |= kHost;
  return t;
}();

// Whether every byte of s is of the class cls: the classes of all its bytes
// are combined without a branch per byte (a head is bounded, so a bad byte
// early on saves little).
bool allOf(std::string_view s, unsigned char cls) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char all = cls;
  for (; n >= 4; p += 4, n -= 4) all &= kClass[p[0]] & kClass[p[1]] & kClass[p[2]] & kClass[p[3]];
  for (; n > 0; ++p, --n) all &= kClass[*p];
  return all == cls;
}

// Nonzero when a byte of the word w is below n (n at most 0x80). A borrow
// can mark a byte above a true hit as well, never a word without one.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t anyBelow(uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & (kOnes * 0x80); }

// allOf for the target and value classes: each holds every byte from below
// up to 0xFF but DEL (the value class also the tab under below). The bytes
// are screened 8 at a time, the last word overlapping the one before; when
// a word holds a byte under below or a DEL, the table decides.
bool allOfWide(std::string_view s, unsigned char cls, unsigned below) {
  if (s.size() < 8) return allOf(s, cls);
  auto plain = [below](const char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return (anyBelow(w, below) | anyBelow(w ^ (kOnes * 0x7F), 1)) == 0;
  };
  const char* p = s.data();
  const char* last = p + s.size() - 8;
  for (; p < last; p += 8)
    if (!plain(p)) return allOf(s, cls);
  return plain(last) || allOf(s, cls);
}

// Whether the header name (token bytes only) is the lower-case name lit,
// but for the letter case. For token bytes, setting bit 0x20 folds the
// letters and changes no other byte into a letter or a "-".
bool nameIs(std::string_view name, std::string_view lit) {
  if (name.size() != lit.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < lit.size(); ++i) diff |= static_cast<unsigned char>((name[i] | 0x20) ^ lit[i]);
  return diff == 0;
}

// The line that begins at data[from] and ends in the LF at data[lf]: its
// text without CR/LF.
std::string_view lineTo(std::string_view data, size_t from, size_t lf) {
  size_t end = lf;
  if (end > from && data[end - 1] == '\r') --end;
  return data.substr(from, end - from);
}

// The line that begins at data[from]: its text without CR/LF, and where the
// next line begins. False when no LF follows.
bool nextLine(std::string_view data, size_t from, std::string_view* line, size_t* next) {
  const void* nl = std::memchr(data.data() + from, '\n', data.size() - from);
  if (!nl) return false;
  size_t lf = static_cast<const char*>(nl) - data.data();
  *next = lf + 1;
  *line = lineTo(data, from, lf);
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

// The line ends that the search for the end of a head passed, kept for
// the parse of its lines; a head of more lines finds the rest again.
constexpr size_t kKeptLineEnds = 32;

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
  // The head ends at the first empty line. The line ends passed on the way
  // are kept when the search starts at the request line.
  std::array<size_t, kKeptLineEnds> lineEnds;
  size_t kept = 0;
  const bool keep = *scanned <= skip;
  size_t end = 0;
  size_t i = keep ? skip : *scanned;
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
    if (keep && kept < kKeptLineEnds) lineEnds[kept++] = p;
    i = p + 1;
  }
  if (end == 0) {
    *scanned = i;
    // The blank lines before the request line count too: else a client
    // could send them without end and have them all held.
    return n > maxBytes ? ParseResult::kTooLarge : ParseResult::kIncomplete;
  }
  if (end > maxBytes) return ParseResult::kTooLarge;
  // The LFs that end the last field line (or the request line) and the
  // empty line are where the search stopped; they are kept too when there
  // is room.
  if (keep && kept < kKeptLineEnds) lineEnds[kept++] = data[end - 2] == '\r' ? end - 3 : end - 2;
  if (keep && kept < kKeptLineEnds) lineEnds[kept++] = end - 1;

  *head = RequestHead{};
  head->length = end;
  // The lines of the head in order: from the kept line ends, then found.
  size_t lineNo = 0;
  auto nextHeadLine = [&](size_t from, std::string_view* line, size_t* next) {
    if (lineNo < kept) {
      *next = lineEnds[lineNo] + 1;
      *line = lineTo(data, from, lineEnds[lineNo]);
      ++lineNo;
    } else {
      nextLine(data, from, line, next);
    }
  };
  std::string_view line;
  size_t next = 0;
  nextHeadLine(skip, &line, &next);

  // Request line: method SP target SP version.
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ParseResult::kBad;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return ParseResult::kBad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !allOf(method, kToken) || target.empty()) return ParseResult::kBad;
  if (!allOfWide(target, kTarget, 0x21)) return ParseResult::kBad;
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
  copyInto(&req->method, method);
  copyInto(&req->target, target);

  bool close = false, keepAliveToken = false, haveLength = false, haveTE = false;
  int hosts = 0;
  for (size_t from = next; from < end;) {
    nextHeadLine(from, &line, &next);
    from = next;
    if (line.empty()) break;  // the end of the head
    // A continuation line (obsolete folding) is not accepted.
    if (line[0] == ' ' || line[0] == '\t') return ParseResult::kBad;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseResult::kBad;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (name.empty() || !allOf(name, kToken)) return ParseResult::kBad;
    // One Host, made of the bytes a host and port may hold (all of them
    // bytes of a field value, so that test covers both).
    if (nameIs(name, "host") ? ++hosts > 1 || !allOf(value, kHost) : !allOfWide(value, kValue, 0x20))
      return ParseResult::kBad;
    switch (name[0] | 0x20) {
      case 'c':
        if (nameIs(name, "content-length")) {
          uint64_t len = 0;
          if (!parseDecimal(value, &len)) return ParseResult::kBad;
          if (haveLength && len != head->contentLength) return ParseResult::kBad;
          haveLength = true;
          head->contentLength = len;
        } else if (nameIs(name, "connection")) {
          connectionTokens(value, &close, &keepAliveToken);
        }
        break;
      case 't':
        if (nameIs(name, "transfer-encoding")) {
          // Only chunked is understood, once, and only from HTTP/1.1.
          if (haveTE || !http11 || !iequals(value, "chunked")) return ParseResult::kBad;
          haveTE = true;
        }
        break;
      case 'e':
        if (http11 && nameIs(name, "expect") && iequals(value, "100-continue")) head->expectContinue = true;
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
