/*
 * Reads the item count and the key list of one memcached server, each over a blocking connection
 * opened for the call and closed when it returns. ItemCount and Metadump both connect through
 * dial, send one text command and alternate poll and recv until the closing END line. ItemCount
 * gathers the whole reply before ParseCurrItems searches it, whereas Metadump hands ParseDumpLine
 * each line as it completes and passes the decoded keys on in batches.
 */
#include "storage/memcache/dump.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/text.h"

namespace storage::memcache {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lines of a dump are short: a key of at most 250 bytes, encoded three
// times over at most, and a few numbers.
constexpr size_t kMaxDumpLine = 4096;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// On success *out holds a connected socket. The caller passes an empty Fd, because the unix branch
// overwrites out->fd without closing what it held; if connect then fails, the socket stays in *out
// for the caller's destructor to close.
Error dial(const NetAddr& server, Fd* out) {
  if (server.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Refusing equality too keeps one zero byte of sa after the path as its terminator.
    if (server.addr.size() >= sizeof sa.sun_path) return Error::New("memcache: socket path too long: " + server.addr);
    std::memcpy(sa.sun_path, server.addr.data(), server.addr.size());
    out->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out->fd < 0) return platform::SysError("memcache: socket", errno);
    if (::connect(out->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return platform::SysError("memcache: dial unix " + server.addr, errno);
    return Error();
  }
  const std::string& text = server.addr;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:11211"
  // splits into "[::1]" and "11211", and the brackets then go because getaddrinfo wants the bare
  // address.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error::New("memcache: " + text + ": missing port in address");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Error::New("memcache: lookup " + text + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
  int last = ECONNREFUSED;
  for (addrinfo* a = list; a; a = a->ai_next) {
    Fd fd;
    fd.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd.fd < 0) {
      last = errno;
      continue;
    }
    if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) == 0) {
      // The swap leaves the old out->fd, -1 from the callers here, in the local Fd, whose
      // destructor then does not close the connected socket.
      std::swap(out->fd, fd.fd);
      return Error();
    }
    // Saved at once, because the close in fd's destructor may overwrite errno before the next
    // address is tried.
    last = errno;
  }
  return platform::SysError("memcache: dial tcp " + text, last);
}

}  // namespace

const Error ErrCrawlerBusy = Error::New("memcache: the server's LRU crawler is busy with another crawl");

DumpLine ParseDumpLine(std::string_view line, std::string* key, std::string* why) {
  if (line == "END") return DumpLine::kEnd;
  if (!line.starts_with("key=")) {
    *why = std::string(line.substr(0, 200));
    return DumpLine::kFailed;
  }
  std::string_view enc = line.substr(4, line.find(' ') == std::string_view::npos ? std::string_view::npos
                                                                                  : line.find(' ') - 4);
  key->clear();
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      key->push_back(enc[i]);
      continue;
    }
    // Both digits must lie inside the field: in "a%2" the escape starts at 1, and 1 + 2 is not
    // below 3, so it fails. "%2F" gives 2 * 16 + 15 = 47, a slash.
    int hi = i + 2 < enc.size() ? hexValue(enc[i + 1]) : -1;
    int lo = i + 2 < enc.size() ? hexValue(enc[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *why = "a key field with a bad escape: " + std::string(line.substr(0, 200));
      return DumpLine::kFailed;
    }
    key->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (key->empty() || key->size() > 250) {
    *why = "a key field of a bad length: " + std::string(line.substr(0, 200));
    return DumpLine::kFailed;
  }
  return DumpLine::kKey;
}

bool ParseCurrItems(std::string_view reply, uint64_t* n) {
  static constexpr std::string_view kStat = "STAT curr_items ";
  size_t at = reply.find(kStat);
  if (at == std::string_view::npos || (at > 0 && reply[at - 1] != '\n')) return false;
  std::string_view rest = reply.substr(at + kStat.size());
  uint64_t v = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    // Stops before v * 10 + 9 could wrap, whatever the next digit is; the largest number accepted
    // is 18446744073709551609.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
  }
  // The carriage return proves the number complete: a reply cut off after "STAT curr_items 12" is
  // refused rather than read as 12, and *n stays untouched.
  if (i == 0 || i >= rest.size() || rest[i] != '\r') return false;
  *n = v;
  return true;
}

Error ItemCount(const NetAddr& server, uint64_t* n, std::chrono::milliseconds readTimeout) {
  Fd fd;
  if (Error err = dial(server, &fd)) return err;
  const std::string name = server.addr;
  static constexpr std::string_view kAsk = "stats\r\n";
  if (::send(fd.fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAsk.size()))
    return platform::SysError("memcache: write to " + name, errno);
  std::string buf;
  char chunk[16384];
  while (!buf.ends_with("END\r\n")) {
    if (buf.size() > (1 << 20)) return Error::New("memcache: stats reply from " + name + " too long");
    pollfd p{fd.fd, POLLIN, 0};
    // The timeout bounds each wait, not the whole exchange, and a signal starts it afresh.
    int rc = ::poll(&p, 1, static_cast<int>(readTimeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Error::New("memcache: " + name + " did not answer stats");
    ssize_t got = ::recv(fd.fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error::New("memcache: " + name + " closed the connection before the end of its stats");
    buf.append(chunk, static_cast<size_t>(got));
  }
  if (!ParseCurrItems(buf, n)) return Error::New("memcache: " + name + " gave no curr_items in its stats");
  return {};
}

// Runs batch on the calling thread between reads, so its running time does not count against
// readTimeout. Keys handed over before a later error are not taken back, so a caller that retries
// may see them again.
Error Metadump(const NetAddr& server, size_t batchSize, const std::function<Error(std::vector<std::string>&)>& batch,
               std::chrono::milliseconds readTimeout) {
  batchSize = std::max<size_t>(batchSize, 1);
  const std::string name = server.addr;
  Fd fd;
  if (Error err = dial(server, &fd)) return err;
  static constexpr std::string_view kAsk = "lru_crawler metadump all\r\n";
  // send may take only part of the command, so the loop resumes at sent. MSG_NOSIGNAL turns a
  // closed peer into an EPIPE error instead of a SIGPIPE.
  for (size_t sent = 0; sent < kAsk.size();) {
    ssize_t n = ::send(fd.fd, kAsk.data() + sent, kAsk.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::SysError("memcache: write to " + name, errno);
    sent += static_cast<size_t>(n);
  }
  std::string buf, key, why;
  size_t pos = 0;
  std::vector<std::string> keys;
  char chunk[65536];
  for (;;) {
    size_t end;
    // memcached ends the item lines with "\n" alone and "END" with "\r\n".
    while ((end = buf.find('\n', pos)) != std::string::npos) {
      // This view points into buf, which must stay unchanged until the inner loop has used up the
      // complete lines.
      std::string_view line(buf.data() + pos, end - pos);
      pos = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      switch (ParseDumpLine(line, &key, &why)) {
        case DumpLine::kKey:
          keys.push_back(key);
          if (keys.size() >= batchSize) {
            if (Error err = batch(keys)) return err;
            keys.clear();
          }
          break;
        case DumpLine::kEnd:
          if (!keys.empty()) return batch(keys);
          return Error();
        case DumpLine::kFailed:
          if (line.starts_with("BUSY")) return ErrCrawlerBusy;
          return Error::New("memcache: " + name + " cannot list its items (lru_crawler metadump all): " + why);
      }
    }
    // One erase per read drops the consumed lines and keeps the unfinished tail: "key=a x\nkey=b"
    // leaves "key=b" for the next bytes to complete. Only that tail is measured against
    // kMaxDumpLine.
    buf.erase(0, pos);
    pos = 0;
    if (buf.size() > kMaxDumpLine) return Error::New("memcache: dump line from " + name + " too long");
    pollfd p{fd.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(readTimeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return platform::SysError("memcache: poll " + name, errno);
    if (rc == 0)
      return Error::New("memcache: " + name + " sent nothing of its item dump for " +
                        std::to_string(readTimeout.count()) + " ms");
    ssize_t n = ::recv(fd.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::SysError("memcache: read from " + name, errno);
    // A close before END means the dump was cut short, even if each line so far was well formed.
    if (n == 0) return Error::New("memcache: " + name + " closed the connection before the end of its item dump");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace storage::memcache
