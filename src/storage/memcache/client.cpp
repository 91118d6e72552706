#include "storage/memcache/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace storage::memcache {

const Error ErrMalformedKey = Error::New("malformed: key is too long or contains invalid characters");
const Error ErrNotStored = Error::New("memcache: item not stored");
const Error ErrNoServers = Error::New("memcache: no servers configured or available");

namespace {

using Clock = std::chrono::steady_clock;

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

std::string sysError(int err) { return std::strerror(err); }

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// Splits "host:port" ("[v6]:port" for IPv6). The error gives the reason only.
Error splitHostPort(std::string_view text, std::string* host, std::string* port) {
  if (text.empty()) return Error::New("missing address");
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port in address");
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return Error::New("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error::New("too many colons in address");
  }
  if (p.empty()) return Error::New("missing port in address");
  host->assign(h);
  port->assign(p);
  return Error();
}

Error resolve(const std::string& text, AddrInfo* out) {
  std::string host, port;
  if (Error err = splitHostPort(text, &host, &port)) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out->list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? sysError(errno) : gai_strerror(rc);
    return Error::New("lookup failed: " + reason);
  }
  return Error();
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

bool LegalKey(std::string_view key) {
  if (key.empty() || key.size() > 250) return false;
  for (unsigned char c : key) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

Error DialCheck(const std::string& text) {
  AddrInfo ai;
  if (Error err = resolve(text, &ai)) return err;
  std::string last = "no address";
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = sysError(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc == 0) return Error();
    last = sysError(err);
  }
  return Error::New(last);
}

Error Resolve(const std::string& entry, netAddr* server) {
  if (entry.find('/') != std::string::npos) {
    *server = netAddr{"unix", entry};
    return Error();
  }
  AddrInfo ai;
  if (Error err = resolve(entry, &ai)) return err;
  const addrinfo* pick = ai.list;
  for (const addrinfo* a = ai.list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (!pick) return Error::New("lookup failed: no address");
  char host[NI_MAXHOST], port[NI_MAXSERV];
  int rc = getnameinfo(pick->ai_addr, pick->ai_addrlen, host, sizeof host, port, sizeof port,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) return Error::New(std::string("lookup failed: ") + gai_strerror(rc));
  std::string text = pick->ai_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
  *server = netAddr{"tcp", text + ":" + port};
  return Error();
}

// ---- the fixed server list ----

Error ServerList::PickServer(std::string_view key, netAddr* server) const {
  if (servers_.empty()) return ErrNoServers;
  if (servers_.size() == 1) {
    *server = servers_[0];
    return Error();
  }
  size_t n = std::min<size_t>(key.size(), 256);
  uLong cs = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(n));
  *server = servers_[static_cast<uint32_t>(cs) % servers_.size()];
  return Error();
}

Error ServerList::Each(const std::function<Error(const netAddr&)>& each) const {
  for (const netAddr& s : servers_) {
    if (Error err = each(s)) return err;
  }
  return Error();
}

// ---- connections ----

// One connection to one server, with its read buffer. The deadline is set
// when an operation takes the connection.
struct Client::Conn {
  int fd = -1;
  std::string server;  // the pool key: the server's address text
  Clock::time_point deadline;
  std::string buf;
  size_t pos = 0;

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  Error timeout(const char* what) const {
    return Error::New(std::string("memcache: ") + what + " " + server + ": i/o timeout");
  }

  // Waits until fd is ready for events or the deadline passes.
  Error wait(short events, const char* what) {
    for (;;) {
      int ms = remainingMs(deadline);
      if (ms == 0) return timeout(what);
      pollfd p{fd, events, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc > 0) return Error();
      if (rc == 0) return timeout(what);
      if (errno != EINTR) return Error::New(std::string("memcache: ") + what + " " + server + ": " + sysError(errno));
    }
  }

  Error writeAll(std::string_view data) {
    while (!data.empty()) {
      if (Error err = wait(POLLOUT, "write")) return err;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Error::New("memcache: write " + server + ": " + sysError(errno));
      }
    }
    return Error();
  }

  Error fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    for (;;) {
      if (Error err = wait(POLLIN, "read")) return err;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return Error();
      }
      if (n == 0) return Error::New("memcache: read " + server + ": connection closed by server");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Error::New("memcache: read " + server + ": " + sysError(errno));
      }
    }
  }

  // The next reply line, without its "\r\n".
  Error readLine(std::string* line) {
    size_t from = pos;
    for (;;) {
      size_t end = buf.find("\r\n", from);
      if (end != std::string::npos) {
        line->assign(buf, pos, end - pos);
        pos = end + 2;
        return Error();
      }
      if (buf.size() - pos > kMaxLine) return Error::New("memcache: reply line from " + server + " too long");
      from = buf.size() > pos ? buf.size() - 1 : pos;
      if (Error err = fill()) return err;
    }
  }

  // Exactly n bytes followed by "\r\n".
  Error readBlock(size_t n, std::string* out) {
    // Reserve up front only up to a bound: the size comes from the server.
    if (buf.size() - pos < n + 2) buf.reserve(pos + std::min<size_t>(n + 2, 16u << 20));
    while (buf.size() - pos < n + 2) {
      if (Error err = fill()) return err;
    }
    if (buf.compare(pos + n, 2, "\r\n") != 0) {
      return Error::New("memcache: corrupt data block from " + server);
    }
    out->assign(buf, pos, n);
    pos += n + 2;
    return Error();
  }

  bool drained() const { return pos == buf.size(); }
};

namespace {

Error setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::New(sysError(errno));
  return Error();
}

// Connects fd to addr before deadline. Gives the error text, or "" on
// success; *timedOut tells a timeout from a refusal.
std::string connectBefore(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return "";
  if (errno != EINPROGRESS) return sysError(errno);
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) {
      *timedOut = true;
      return "timeout";
    }
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, ms);
    if (rc == 0) {
      *timedOut = true;
      return "timeout";
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) return sysError(errno);
    return soerr == 0 ? "" : sysError(soerr);
  }
}

}  // namespace

Error Client::take(const netAddr& server, std::unique_ptr<Conn>* conn) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(server.String());
    if (it != idle_.end() && !it->second.empty()) {
      *conn = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!*conn) {
    // Dialling runs without the lock: a slow server delays only its own
    // operations.
    auto deadline = Clock::now() + ConnectTimeout;
    const std::string& text = server.String();
    auto timeoutErr = [&] { return Error::New("memcache: connect timeout to " + text); };
    auto c = std::make_unique<Conn>();
    c->server = text;
    if (server.Network() == "unix") {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (text.size() >= sizeof sa.sun_path) return Error::New("memcache: dial unix " + text + ": path too long");
      std::memcpy(sa.sun_path, text.data(), text.size());
      c->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c->fd < 0) return Error::New("memcache: dial unix " + text + ": " + sysError(errno));
      if (Error err = setNonBlocking(c->fd)) return Error::New("memcache: dial unix " + text + ": " + err.message());
      bool timedOut;
      std::string why = connectBefore(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, &timedOut);
      if (timedOut) return timeoutErr();
      if (!why.empty()) return Error::New("memcache: dial unix " + text + ": " + why);
    } else {
      AddrInfo ai;
      if (Error err = resolve(text, &ai)) return Error::New("memcache: dial tcp " + text + ": " + err.message());
      if (Clock::now() >= deadline) return timeoutErr();
      std::string last = "no address";
      for (addrinfo* a = ai.list; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
          last = sysError(errno);
          continue;
        }
        bool timedOut;
        last = connectBefore(fd, a->ai_addr, a->ai_addrlen, deadline, &timedOut);
        if (last.empty()) {
          c->fd = fd;
          break;
        }
        ::close(fd);
        if (timedOut) return timeoutErr();
      }
      if (c->fd < 0) return Error::New("memcache: dial tcp " + text + ": " + last);
      int one = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    *conn = std::move(c);
  }
  (*conn)->deadline = Clock::now() + OpTimeout;
  return Error();
}

void Client::giveBack(std::unique_ptr<Conn> conn) {
  if (!conn->drained()) return;  // bytes nobody asked for: the stream is unusable
  conn->buf.clear();
  conn->pos = 0;
  std::lock_guard lock(mu_);
  auto& list = idle_[conn->server];
  if (list.size() < MaxIdlePerServer) list.push_back(std::move(conn));
}

Client::Client(std::unique_ptr<Selector> selector) : selector_(std::move(selector)) {}
Client::~Client() = default;

namespace {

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
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 4 || f.size() > 5 || f[0] != "VALUE") return false;
  uint64_t flags, cas;
  if (!parseUint(f[2], &flags) || !parseUint(f[3], bytes)) return false;
  if (f.size() == 5 && !parseUint(f[4], &cas)) return false;
  *key = f[1];
  return true;
}

}  // namespace

Error Client::open(std::string_view key, netAddr* server, std::unique_ptr<Conn>* conn) {
  if (!LegalKey(key)) return ErrMalformedKey;
  if (Error err = selector_->PickServer(key, server)) return err;
  return take(*server, conn);
}

Error Client::Get(std::string_view key, std::string* value) {
  netAddr server;
  std::unique_ptr<Conn> c;
  if (Error err = open(key, &server, &c)) return err;

  std::string cmd;
  cmd.reserve(key.size() + 7);
  cmd.append("gets ").append(key).append("\r\n");
  if (Error err = c->writeAll(cmd)) return err;

  bool hit = false;
  std::string line, data;
  for (;;) {
    if (Error err = c->readLine(&line)) return err;
    if (line == "END") break;
    if (isErrorReply(line)) return Error::New("memcache: " + line);
    std::string_view gotKey;
    uint64_t bytes = 0;
    if (hit || !parseValueLine(line, &gotKey, &bytes) || gotKey != key || bytes > kMaxItem) {
      return Error::New("memcache: unexpected line in gets response from " + server.String() + ": " +
                        quoteReply(line));
    }
    if (Error err = c->readBlock(static_cast<size_t>(bytes), &data)) return err;
    hit = true;
  }
  giveBack(std::move(c));
  if (!hit) return ErrNotFound;
  *value = std::move(data);
  return Error();
}

Error Client::Set(std::string_view key, std::string_view value) {
  netAddr server;
  std::unique_ptr<Conn> c;
  if (Error err = open(key, &server, &c)) return err;

  std::string cmd;
  cmd.reserve(key.size() + value.size() + 40);
  cmd.append("set ").append(key).append(" 0 0 ").append(std::to_string(value.size())).append("\r\n");
  cmd.append(value).append("\r\n");
  if (Error err = c->writeAll(cmd)) return err;

  std::string line;
  if (Error err = c->readLine(&line)) return err;
  if (line == "STORED") {
    giveBack(std::move(c));
    return Error();
  }
  if (line == "NOT_STORED") {
    giveBack(std::move(c));
    return ErrNotStored;
  }
  if (isErrorReply(line)) return Error::New("memcache: " + line);
  return Error::New("memcache: unexpected response line from set on " + server.String() + ": " + quoteReply(line));
}

}  // namespace storage::memcache
