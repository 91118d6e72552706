#include "storage/memcache/reply.h"

#include <charconv>
#include <cstdio>

namespace storage::memcache {

namespace {

// Replies are short lines except for the data block of a hit; a longer line
// means the stream is not what we expect.
constexpr size_t kMaxLine = 8192;
// The largest item memcached can be configured to hold.
constexpr uint64_t kMaxItem = 1ull << 30;

// The first bytes of an unexpected reply, made printable, for error texts.
std::string quoteReply(std::string_view line) {
  std::string out = "\"";
  for (unsigned char c : line.substr(0, 120)) {
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    }
  }
  if (line.size() > 120) out.append("...");
  out.push_back('"');
  return out;
}

bool isErrorReply(std::string_view line) {
  return line == "ERROR" || line.starts_with("ERROR ") || line.starts_with("SERVER_ERROR") ||
         line.starts_with("CLIENT_ERROR");
}

bool parseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "VALUE <key> <flags> <bytes> [<cas>]": gives the key and the byte count.
bool parseValueLine(std::string_view line, std::string_view* key, uint64_t* bytes) {
  std::string_view f[6];
  size_t nf = 0, i = 0;
  while (i < line.size()) {
    if (nf == 6) return false;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    f[nf++] = line.substr(i, j - i);
    i = j + 1;
  }
  if (nf < 4 || nf > 5 || f[0] != "VALUE") return false;
  uint64_t flags, cas;
  if (!parseUint(f[2], &flags) || !parseUint(f[3], bytes)) return false;
  if (nf == 5 && !parseUint(f[4], &cas)) return false;
  *key = f[1];
  return true;
}

// The key of the batch check, one that the stores never use.
constexpr std::string_view kMarkKey = "tw-check";

}  // namespace

Parsed ParseReply(std::string_view buf, size_t* pos, bool get, bool del, std::string_view key,
                   const std::string& server, Error* err, std::string* value) {
  size_t p = *pos;
  // A line longer than kMaxLine is refused whether or not its end has
  // come yet, so that how the bytes were split never changes the outcome.
  auto line = [&](std::string_view* out) -> Parsed {
    size_t end = buf.find("\r\n", p);
    if ((end == std::string::npos ? buf.size() : end) - p > kMaxLine) {
      *err = Error::New("memcache: reply line from " + server + " too long");
      return Parsed::kFatal;
    }
    if (end == std::string::npos) return Parsed::kMore;
    *out = buf.substr(p, end - p);
    p = end + 2;
    return Parsed::kDone;
  };
  std::string_view l;
  if (Parsed r = line(&l); r != Parsed::kDone) return r;
  if (isErrorReply(l)) {
    *err = Error::New("memcache: " + std::string(l));
    return Parsed::kFatal;
  }
  if (del) {
    if (l == "DELETED") {
      *err = Error();
    } else if (l == "NOT_FOUND") {
      *err = ErrNotFound;
    } else {
      *err = Error::New("memcache: unexpected response line from delete on " + server + ": " + quoteReply(l));
      return Parsed::kFatal;
    }
    *pos = p;
    return Parsed::kDone;
  }
  if (!get) {
    if (l == "STORED") {
      *err = Error();
    } else if (l == "NOT_STORED") {
      *err = ErrNotStored;
    } else {
      *err = Error::New("memcache: unexpected response line from set on " + server + ": " + quoteReply(l));
      return Parsed::kFatal;
    }
    *pos = p;
    return Parsed::kDone;
  }
  if (l == "END") {
    *err = ErrNotFound;
    *pos = p;
    return Parsed::kDone;
  }
  std::string_view gotKey;
  uint64_t bytes = 0;
  if (!parseValueLine(l, &gotKey, &bytes) || gotKey != key || bytes > kMaxItem) {
    *err = Error::New("memcache: unexpected line in gets response from " + server + ": " + quoteReply(l));
    return Parsed::kFatal;
  }
  if (buf.size() - p < bytes + 2) return Parsed::kMore;
  if (buf.compare(p + bytes, 2, "\r\n") != 0) {
    *err = Error::New("memcache: corrupt data block from " + server);
    return Parsed::kFatal;
  }
  std::string_view data = buf.substr(p, bytes);
  p += bytes + 2;
  if (Parsed r = line(&l); r != Parsed::kDone) return r;
  if (l != "END") {
    *err = Error::New("memcache: unexpected line in gets response from " + server + ": " + quoteReply(l));
    return Parsed::kFatal;
  }
  if (value) value->assign(data);
  *err = Error();
  *pos = p;
  return Parsed::kDone;
}

void AppendMarkCommand(std::string* out, uint64_t n) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, n);
  out->append("mg ").append(kMarkKey).append(" O").append(num, r.ptr).append("\r\n");
}

Parsed ParseMark(std::string_view buf, size_t* pos, uint64_t n, MarkReply* mode, const std::string& server,
                 Error* err) {
  const size_t end = buf.find("\r\n", *pos);
  std::string_view l = buf.substr(*pos, end == std::string::npos ? std::string_view::npos : end - *pos);
  // A check's reply is a short line: a longer one is refused whether or
  // not its end has come yet.
  if (l.size() > kMaxLine) {
    *err = Error::New("memcache: replies from " + server + " out of step with their commands: " + quoteReply(l));
    return Parsed::kFatal;
  }
  if (end == std::string::npos) return Parsed::kMore;
  using Marks = MarkReply;
  bool ok = false;
  if (l == "ERROR") {
    // A server without meta commands: the check is its refusal, the same
    // for every batch.
    ok = *mode != Marks::kNumbered;
    if (ok) *mode = Marks::kRefused;
  } else if (l.size() > 4 && (l.starts_with("EN O") || l.starts_with("HD O"))) {
    uint64_t got = 0;
    ok = *mode != Marks::kRefused && parseUint(l.substr(4), &got) && got == n;
    if (ok) *mode = Marks::kNumbered;
  }
  if (!ok) {
    *err = Error::New("memcache: replies from " + server + " out of step with their commands: " + quoteReply(l));
    return Parsed::kFatal;
  }
  *pos = end + 2;
  return Parsed::kDone;
}

}  // namespace storage::memcache
