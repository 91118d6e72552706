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
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <system_error>
#include <thread>
#include <charconv>
#include <cstring>

#include "platform/text.h"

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
  if (Error err = platform::SplitHostPort(text, host, port)) return err;
  if (port->empty()) return Error::New("missing port in address");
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


// The outcome of parsing the reply of one operation from a read buffer.
enum class Parsed { kMore, kDone, kFatal };

}  // namespace

// One TCP connection and the bytes read from it that are not yet parsed.
// The socket closes when the last holder lets go: a turn doing I/O keeps it
// open while the connection is being dropped.
struct Client::Socket {
  int fd = -1;
  std::string buf;
  size_t pos = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One operation on its way: its command bytes, the reply it expects, its
// deadline and its outcome. It lives on the caller's stack; other threads
// touch it only under its server's lock.
struct Client::Op {
  bool get = false;  // "gets": a value or a miss; otherwise one reply line
  std::string_view key;
  std::string cmd;
  Clock::time_point deadline;
  std::condition_variable cv;
  bool written = false;
  bool done = false;
  Error err;
  std::string value;
};

// One pipelined connection of a server. pending: queued, not yet written;
// inflight: written, answered in this order. Its reader thread starts with
// the first dial and runs for the client's life; it alone reads the socket.
struct Client::Conn {
  std::shared_ptr<Socket> sock;  // null: not connected (the next writer dials)
  std::deque<Op*> pending, inflight;
  bool writing = false;
  bool probing = false;  // one operation sent on a connection that was idle; the rest wait for its reply
  Clock::time_point lastReply;
  std::condition_variable work;  // the reader waits here while nothing is in flight
  std::thread reader;
  size_t load() const { return pending.size() + inflight.size(); }
};

// The connections of one server, and the lock over them and their queues
// (every field of its Conns, and the Ops queued on them, which the
// annotations cannot name from inside Conn).
struct Client::Server {
  platform::Mutex mu;
  netAddr addr;
  bool stopping GUARDED_BY(mu) = false;  // the client is being destroyed: the readers return
  Conn conns[MaxIdlePerServer];
};

namespace {

// Dials server within ConnectTimeout; gives the connected socket.
Error dialServer(const netAddr& server, std::shared_ptr<Client::Socket>* out);

// Parses the reply to op at buf[*pos...]: kDone moves *pos past it and fills
// *err (none, ErrNotFound, ErrNotStored) and *value; kFatal gives the error
// in *err; kMore: not complete yet, nothing consumed.
Parsed parseReply(const std::string& buf, size_t* pos, bool get, std::string_view key, const std::string& server,
                  Error* err, std::string* value) {
  size_t p = *pos;
  auto line = [&](std::string_view* out) -> Parsed {
    size_t end = buf.find("\r\n", p);
    if (end == std::string::npos) {
      if (buf.size() - p > kMaxLine) {
        *err = Error::New("memcache: reply line from " + server + " too long");
        return Parsed::kFatal;
      }
      return Parsed::kMore;
    }
    *out = std::string_view(buf).substr(p, end - p);
    p = end + 2;
    return Parsed::kDone;
  };
  std::string_view l;
  if (Parsed r = line(&l); r != Parsed::kDone) return r;
  if (isErrorReply(l)) {
    *err = Error::New("memcache: " + std::string(l));
    return Parsed::kFatal;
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
  std::string_view data = std::string_view(buf).substr(p, bytes);
  p += bytes + 2;
  if (Parsed r = line(&l); r != Parsed::kDone) return r;
  if (l != "END") {
    *err = Error::New("memcache: unexpected line in gets response from " + server + ": " + quoteReply(l));
    return Parsed::kFatal;
  }
  value->assign(data);
  *err = Error();
  *pos = p;
  return Parsed::kDone;
}

Error timeoutError(const char* what, const std::string& server) {
  return Error::New(std::string("memcache: ") + what + " " + server + ": i/o timeout");
}

// Waits until fd is ready for events or the deadline passes.
Error waitFd(int fd, short events, Clock::time_point deadline, const char* what, const std::string& server) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return timeoutError(what, server);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return Error();
    if (rc == 0) return timeoutError(what, server);
    if (errno != EINTR) return Error::New(std::string("memcache: ") + what + " " + server + ": " + sysError(errno));
  }
}

Error sendAll(int fd, std::string_view data, Clock::time_point deadline, const std::string& server) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return Error::New("memcache: write " + server + ": " + sysError(errno));
    if (Error err = waitFd(fd, POLLOUT, deadline, "write", server)) return err;
  }
  return Error();
}

// Reads what has arrived (at least one byte) onto the socket's buffer.
Error receive(Client::Socket& s, Clock::time_point deadline, const std::string& server) {
  for (;;) {
    char chunk[16384];
    ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      s.buf.append(chunk, static_cast<size_t>(n));
      return Error();
    }
    if (n == 0) return Error::New("memcache: read " + server + ": connection closed by server");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return Error::New("memcache: read " + server + ": " + sysError(errno));
    if (Error err = waitFd(s.fd, POLLIN, deadline, "read", server)) return err;
  }
}

// True when the peer has closed an idle connection (or sent bytes nobody
// asked for): it must not carry an operation.
bool closedWhileIdle(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return true;
}

Error dialServer(const netAddr& server, std::shared_ptr<Client::Socket>* out) {
  auto deadline = Clock::now() + Client::ConnectTimeout;
  const std::string& text = server.String();
  auto timeoutErr = [&] { return Error::New("memcache: connect timeout to " + text); };
  auto c = std::make_shared<Client::Socket>();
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
  *out = std::move(c);
  return Error();
}

}  // namespace

Client::Client(std::unique_ptr<Selector> selector) : selector_(std::move(selector)) {
  // The server set is fixed for the client's life: one entry per server,
  // made now, so that finding a key's server takes no lock.
  (void)selector_->Each([&](const netAddr& a) {
    if (!servers_.count(a.String())) {
      auto s = std::make_unique<Server>();
      s->addr = a;
      servers_.emplace(a.String(), std::move(s));
    }
    return Error();
  });
}
Client::~Client() {
  // No call is in flight any more: each reader is waiting for work or
  // reading a connection that the shutdown wakes.
  std::vector<Server*> all;
  for (auto& [_, s] : servers_) all.push_back(s.get());
  {
    platform::MutexLock lock(mu_);
    for (auto& [_, s] : extra_) all.push_back(s.get());
  }
  for (Server* s : all) {
    platform::MutexLock lk(s->mu);
    s->stopping = true;
    for (Conn& c : s->conns) {
      if (c.sock) ::shutdown(c.sock->fd, SHUT_RDWR);
      c.work.notify_one();
    }
  }
  for (Server* s : all)
    for (Conn& c : s->conns)
      if (c.reader.joinable()) c.reader.join();
}

Client::Server& Client::serverFor(const netAddr& addr) {
  auto it = servers_.find(addr.String());
  if (it != servers_.end()) return *it->second;
  // A server the selector did not list at construction.
  platform::MutexLock lock(mu_);
  auto& s = extra_[addr.String()];
  if (!s) {
    s = std::make_unique<Server>();
    s->addr = addr;
  }
  return *s;
}

void Client::breakConn(Server& s, Conn& c, const std::shared_ptr<Socket>& sock, const Error& err) {
  if (c.sock != sock) return;  // already dropped
  // Wakes the reader if it is in this socket's recv; the socket itself
  // closes when the reader lets go of it.
  ::shutdown(sock->fd, SHUT_RDWR);
  c.sock.reset();
  c.probing = false;
  Error behind;
  bool first = true;
  for (Op* op : c.inflight) {
    if (first) {
      op->err = err;
      first = false;
    } else {
      if (!behind)
        behind = Error::New("memcache: connection to " + s.addr.String() +
                            " closed after an earlier operation failed: " + err.message());
      op->err = behind;
    }
    op->done = true;
    op->cv.notify_one();
  }
  c.inflight.clear();
}

void Client::handOff(Conn& c) {
  if (!c.writing && !c.pending.empty() && !c.probing) c.pending.front()->cv.notify_one();
}

void Client::failPending(Conn& c, const Error& err) {
  for (Op* op : c.pending) {
    op->err = err;
    op->done = true;
    op->cv.notify_one();
  }
  c.pending.clear();
}

void Client::writeTurn(Server& s, Conn& c, const Op* self) REQUIRES(s.mu) {
  c.writing = true;
  const std::string& server = s.addr.String();
  // The writer goes on with what queued up while it wrote, until the queue
  // is empty, a probe waits for its reply, or its own reply has come.
  while (!c.pending.empty() && !c.probing && !self->done) {
    if (c.sock && c.inflight.empty() && Clock::now() - c.lastReply > OpTimeout) {
      // Idle for a while: the server may have gone away meanwhile (a restart
      // closes every connection). A close that has arrived is seen here and
      // costs nothing; one that has not arrived yet costs the one operation
      // sent first, as the others wait for its reply.
      if (closedWhileIdle(c.sock->fd)) {
        c.sock.reset();
      } else {
        c.probing = true;
      }
    }
    if (!c.sock) {
      if (!c.reader.joinable()) {
        try {
          c.reader = std::thread([this, &s, &c] { readLoop(s, c); });
        } catch (const std::system_error& e) {
          failPending(c, Error::New("memcache: cannot start a reader for " + server + ": " + e.what()));
          break;
        }
      }
      s.mu.unlock();
      std::shared_ptr<Socket> fresh;
      Error err = dialServer(s.addr, &fresh);
      s.mu.lock();
      if (err) {
        // One attempt for every operation queued: the failure is theirs.
        failPending(c, err);
        break;
      }
      c.sock = std::move(fresh);
      c.lastReply = Clock::now();
      c.probing = false;
      if (c.pending.empty()) break;  // they timed out while we dialled
    }
    std::vector<Op*> batch;
    if (c.probing) {
      batch.push_back(c.pending.front());
      c.pending.pop_front();
    } else {
      batch.assign(c.pending.begin(), c.pending.end());
      c.pending.clear();
    }
    const bool wasIdle = c.inflight.empty();
    for (Op* op : batch) {
      op->written = true;
      c.inflight.push_back(op);
    }
    if (wasIdle) c.work.notify_one();
    std::shared_ptr<Socket> sock = c.sock;
    const Clock::time_point deadline = batch.front()->deadline;
    // The writer owns the bytes it sends: once the lock is let go, an op
    // may be failed (the reader's deadline, a broken connection) and its
    // caller return while they still go out.
    std::string out;
    if (batch.size() == 1) {
      out = std::move(batch[0]->cmd);
    } else {
      size_t n = 0;
      for (Op* op : batch) n += op->cmd.size();
      out.reserve(n);
      for (Op* op : batch) out.append(op->cmd);
    }
    s.mu.unlock();
    Error err = sendAll(sock->fd, out, deadline, server);
    s.mu.lock();
    if (err) breakConn(s, c, sock, err);
  }
  c.writing = false;
  handOff(c);
}

void Client::readLoop(Server& s, Conn& c) {
  const std::string& server = s.addr.String();
  platform::UniqueLock lk(s.mu);
  for (;;) {
    while (!s.stopping && !(c.sock && !c.inflight.empty())) c.work.wait(lk.native());
    if (s.stopping) return;
    std::shared_ptr<Socket> sock = c.sock;
    const Clock::time_point deadline = c.inflight.front()->deadline;
    lk.unlock();
    Error err = receive(*sock, deadline, server);
    lk.lock();
    if (s.stopping) return;
    if (c.sock != sock) continue;  // dropped meanwhile; its operations were answered
    if (err) {
      breakConn(s, c, sock, err);
      handOff(c);
      continue;
    }
    bool fatal = false;
    while (!c.inflight.empty()) {
      Op* op = c.inflight.front();
      Error opErr;
      Parsed r = parseReply(sock->buf, &sock->pos, op->get, op->key, server, &opErr, &op->value);
      if (r == Parsed::kMore) break;
      if (r == Parsed::kFatal) {
        breakConn(s, c, sock, opErr);
        fatal = true;
        break;
      }
      c.inflight.pop_front();
      op->err = opErr;
      op->done = true;
      op->cv.notify_one();
      c.lastReply = Clock::now();
      c.probing = false;
    }
    if (!fatal) {
      if (sock->pos == sock->buf.size()) {
        sock->buf.clear();
        sock->pos = 0;
      } else if (c.inflight.empty()) {
        // Bytes nobody asked for: the stream is not what we expect.
        breakConn(s, c, sock, Error::New("memcache: unexpected bytes from " + server));
      } else if (sock->pos > 65536) {
        sock->buf.erase(0, sock->pos);
        sock->pos = 0;
      }
    }
    handOff(c);
  }
}

Error Client::run(std::string_view key, bool get, std::string cmd, std::string* value) {
  netAddr addr;
  if (Error err = selector_->PickServer(key, &addr)) return err;
  Server& s = serverFor(addr);
  Op op;
  op.get = get;
  op.key = key;
  op.cmd = std::move(cmd);
  platform::UniqueLock lk(s.mu);
  // An idle open connection first; else a connection not open yet, so a
  // second one opens only when the first is busy; else the least loaded.
  Conn* c = nullptr;
  for (Conn& x : s.conns)
    if (x.sock && x.load() == 0 && !x.writing) {
      c = &x;
      break;
    }
  if (!c)
    for (Conn& x : s.conns)
      if (!x.sock && !x.writing && x.load() == 0) {
        c = &x;
        break;
      }
  if (!c) {
    c = &s.conns[0];
    for (Conn& x : s.conns)
      if (x.load() < c->load()) c = &x;
  }
  op.deadline = Clock::now() + OpTimeout + (c->sock ? std::chrono::milliseconds(0) : ConnectTimeout);
  c->pending.push_back(&op);
  while (!op.done) {
    if (!c->writing && !c->pending.empty() && !c->probing) {
      writeTurn(s, *c, &op);
    } else if (!op.written) {
      if (op.cv.wait_until(lk.native(), op.deadline) == std::cv_status::timeout && !op.done && !op.written) {
        std::erase(c->pending, &op);
        op.err = timeoutError("write", s.addr.String());
        op.done = true;
      }
    } else {
      // Written: the reader ends it, by its reply or by its deadline.
      op.cv.wait(lk.native());
    }
  }
  handOff(*c);
  lk.unlock();
  if (op.err) return op.err;
  if (value) *value = std::move(op.value);
  return Error();
}

Error Client::Get(std::string_view key, std::string* value) {
  if (!LegalKey(key)) return ErrMalformedKey;
  std::string cmd;
  cmd.reserve(key.size() + 7);
  cmd.append("gets ").append(key).append("\r\n");
  return run(key, true, std::move(cmd), value);
}

Error Client::store(const char* verb, std::string_view key, std::string_view value) {
  if (!LegalKey(key)) return ErrMalformedKey;
  std::string cmd;
  cmd.reserve(key.size() + value.size() + 40);
  cmd.append(verb).append(" ").append(key).append(" 0 0 ").append(std::to_string(value.size())).append("\r\n");
  cmd.append(value).append("\r\n");
  return run(key, false, std::move(cmd), nullptr);
}

Error Client::Set(std::string_view key, std::string_view value) { return store("set", key, value); }

Error Client::Add(std::string_view key, std::string_view value) { return store("add", key, value); }

}  // namespace storage::memcache
