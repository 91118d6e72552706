#include "storage/memcache/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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

// The outcome of parsing the reply of one operation from a read buffer.
enum class Parsed { kMore, kDone, kFatal };

}  // namespace
// One TCP connection and the bytes read from it that are not yet parsed.
// Only its connection's loop touches it.
struct Client::Socket {
  int fd = -1;
  std::string buf;
  size_t pos = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One queued operation: what its reply must be, where a hit goes, its
// deadline and its completion. Its command bytes wait in its connection's
// queue (len of them, in queue order) until the loop takes them.
struct Client::Op {
  Done done;
  std::string* value = nullptr;  // get: where a hit goes (may be null)
  Clock::time_point deadline;
  Error err;
  size_t len = 0;
  bool get = false;  // "gets": a value or a miss; otherwise one reply line
  uint8_t keyLen = 0;
  char key[250];
  std::string_view keyView() const { return std::string_view(key, keyLen); }
};

// One connection slot of a server, its queue and its loop. The fields are
// guarded by the server's lock (the annotations cannot name it from here);
// the socket, the written operations and the write and read buffers are
// the loop's own, in loop().
struct Client::Conn {
  std::deque<std::unique_ptr<Op>> pending;  // queued, not yet taken by the loop
  std::string out;                          // the command bytes of pending, in order
  Clock::time_point firstDeadline = Clock::time_point::max();  // none of pending is due before
  size_t taken = 0;     // operations the loop holds (being written or awaiting a reply)
  bool open = false;    // the loop holds a connected socket
  bool asleep = false;  // the loop is in poll, or about to be: a caller queuing work wakes it
  bool stopping = false;
  int wake = -1;  // eventfd
  std::thread thread;
  size_t load() const { return pending.size() + taken; }
  ~Conn() {
    if (wake >= 0) ::close(wake);
  }
};

// The connection slots of one server and the lock over their queues.
struct Client::Server {
  platform::Mutex mu;
  netAddr addr;
  Error broken;  // the loops could not start: every operation fails with it
  Conn conns[MaxIdlePerServer];
};

const Error ErrClientClosed = Error::New("memcache: client closed");

namespace {

constexpr auto kNever = std::chrono::steady_clock::time_point::max();
// A buffer that held a large value is let go once empty rather than kept
// at its largest size for the connection's life.
constexpr size_t kKeepCapacity = 1 << 20;

Error dialServer(const netAddr& server, std::unique_ptr<Client::Socket>* out);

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
  if (value) value->assign(data);
  *err = Error();
  *pos = p;
  return Parsed::kDone;
}

Error timeoutError(const char* what, const std::string& server) {
  return Error::New(std::string("memcache: ") + what + " " + server + ": i/o timeout");
}

// Sends what the socket takes now of buf from *pos on; *blocked when it
// takes no more until it polls writable.
Error sendSome(int fd, const std::string& buf, size_t* pos, bool* blocked, const std::string& server) {
  while (*pos < buf.size()) {
    ssize_t n = ::send(fd, buf.data() + *pos, buf.size() - *pos, MSG_NOSIGNAL);
    if (n > 0) {
      *pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *blocked = true;
      return Error();
    }
    return Error::New("memcache: write " + server + ": " + sysError(errno));
  }
  return Error();
}

// Reads what has arrived onto the socket's buffer. A close by the peer is
// an error, given after the bytes that came before it were appended.
Error readSome(Client::Socket& s, const std::string& server) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      s.buf.append(chunk, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof chunk) return Error();
      continue;
    }
    if (n == 0) return Error::New("memcache: read " + server + ": connection closed by server");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error();
    return Error::New("memcache: read " + server + ": " + sysError(errno));
  }
}


// True when the peer has closed an idle connection (or sent bytes nobody
// asked for): it must not carry an operation.
bool closedWhileIdle(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return true;
}

Error dialServer(const netAddr& server, std::unique_ptr<Client::Socket>* out) {
  auto deadline = Clock::now() + Client::ConnectTimeout;
  const std::string& text = server.String();
  auto timeoutErr = [&] { return Error::New("memcache: connect timeout to " + text); };
  auto c = std::make_unique<Client::Socket>();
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
  // made now with its loops, so that finding a key's server takes no lock.
  (void)selector_->Each([&](const netAddr& a) {
    if (!servers_.count(a.String())) {
      auto s = std::make_unique<Server>();
      s->addr = a;
      s->broken = startServer(*s);
      servers_.emplace(a.String(), std::move(s));
    }
    return Error();
  });
}

Error Client::startServer(Server& s) {
  for (Conn& c : s.conns) {
    c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.wake < 0) return Error::New("memcache: cannot start a loop for " + s.addr.String() + ": " + sysError(errno));
    try {
      c.thread = std::thread([this, &s, &c] { loop(s, c); });
    } catch (const std::system_error& e) {
      return Error::New("memcache: cannot start a loop for " + s.addr.String() + ": " + e.what());
    }
  }
  return Error();
}

Client::~Client() {
  std::vector<Server*> all;
  for (auto& [_, s] : servers_) all.push_back(s.get());
  {
    platform::MutexLock lock(mu_);
    closing_ = true;  // a completion's call from here on makes no new server
    for (auto& [_, s] : extra_) all.push_back(s.get());
  }
  for (Server* s : all) {
    {
      platform::MutexLock lk(s->mu);
      for (Conn& c : s->conns) c.stopping = true;
    }
    for (Conn& c : s->conns)
      if (c.wake >= 0) (void)::eventfd_write(c.wake, 1);
  }
  for (Server* s : all)
    for (Conn& c : s->conns)
      if (c.thread.joinable()) c.thread.join();
}

Client::Server* Client::serverFor(const netAddr& addr, Error* err) {
  Server* s = nullptr;
  auto it = servers_.find(addr.String());
  if (it != servers_.end()) {
    s = it->second.get();
  } else {
    // A server the selector did not list at construction.
    platform::MutexLock lock(mu_);
    if (closing_) {
      *err = ErrClientClosed;
      return nullptr;
    }
    auto& slot = extra_[addr.String()];
    if (!slot) {
      slot = std::make_unique<Server>();
      slot->addr = addr;
      slot->broken = startServer(*slot);
    }
    s = slot.get();
  }
  if (s->broken) {
    *err = s->broken;
    return nullptr;
  }
  return s;
}

void Client::submit(std::string_view key, std::unique_ptr<Op> op, std::string_view head, std::string_view value) {
  netAddr addr;
  Error err = selector_->PickServer(key, &addr);
  Server* s = err ? nullptr : serverFor(addr, &err);
  if (!s) {
    op->done(err);
    return;
  }
  op->len = head.size() + (op->get ? 0 : value.size() + 2);
  int wake = -1;
  {
    platform::MutexLock lk(s->mu);
    // An idle open connection first; else one not open yet, so a second
    // opens only when the first is busy; else the least loaded. (Joining a
    // connection whose loop is at work before an idle one, for larger
    // writes, was measured and dropped: with both of an authorization's
    // items on one server it left that server's second loop idle.)
    Conn* c = nullptr;
    for (Conn& x : s->conns)
      if (x.open && x.load() == 0) {
        c = &x;
        break;
      }
    if (!c)
      for (Conn& x : s->conns)
        if (!x.open && x.load() == 0) {
          c = &x;
          break;
        }
    if (!c) {
      c = &s->conns[0];
      for (Conn& x : s->conns)
        if (x.load() < c->load()) c = &x;
    }
    if (c->stopping) {
      err = ErrClientClosed;
    } else {
      op->deadline = Clock::now() + OpTimeout + (c->open ? std::chrono::milliseconds(0) : ConnectTimeout);
      c->firstDeadline = std::min(c->firstDeadline, op->deadline);
      c->out.append(head);
      if (!op->get) c->out.append(value).append("\r\n");
      c->pending.push_back(std::move(op));
      if (c->asleep) {
        c->asleep = false;
        wake = c->wake;
      }
    }
  }
  if (err) {
    op->done(err);
    return;
  }
  // The destructor closes the eventfd only after the loops have ended, and
  // no caller runs beside it but completions, which run on those loops.
  if (wake >= 0) (void)::eventfd_write(wake, 1);
}

void Client::loop(Server& s, Conn& c) {
  pthread_setname_np(pthread_self(), "tw-memcache");
  const std::string& server = s.addr.String();
  // The loop's own state: the socket, the operations taken from the queue
  // (written, or in wbuf still, answered in this order) and the bytes that
  // are still to go out.
  std::unique_ptr<Socket> sock;
  std::deque<std::unique_ptr<Op>> inflight;
  std::string wbuf;
  size_t wpos = 0;
  bool sendBlocked = false;  // the socket took no more: wait until it polls writable
  bool probing = false;      // one operation sent on a connection that was idle; the rest wait for its reply
  Clock::time_point lastReply;
  std::vector<std::unique_ptr<Op>> finished;  // outcomes to hand out, with no lock held
  // Hands out the finished outcomes. An exception escaping a completion is
  // dropped, so that the loop goes on serving the other operations.
  auto handOut = [&finished] {
    for (auto& op : finished) {
      try {
        op->done(std::move(op->err));
      } catch (...) {
      }
    }
    finished.clear();
  };

  auto finish = [&](std::unique_ptr<Op> op, Error err) {
    op->err = std::move(err);
    finished.push_back(std::move(op));
  };
  // Drops the socket and fails what was taken from the queue: the first
  // gets err, the ones behind it can no longer be told apart.
  auto breakConn = [&](const Error& err) {
    sock.reset();
    wbuf.clear();
    wpos = 0;
    sendBlocked = false;
    probing = false;
    Error behind;
    bool first = true;
    for (auto& op : inflight) {
      if (first) {
        finish(std::move(op), err);
        first = false;
        continue;
      }
      if (!behind)
        behind = Error::New("memcache: connection to " + server +
                            " closed after an earlier operation failed: " + err.message());
      finish(std::move(op), behind);
    }
    inflight.clear();
  };

  for (;;) {
    handOut();

    bool dial = false, sleep = false, stop = false;
    Clock::time_point wakeAt = kNever;
    {
      platform::MutexLock lk(s.mu);
      c.asleep = false;
      c.open = sock != nullptr;
      c.taken = inflight.size();
      if (c.stopping) {
        for (auto& op : c.pending) finish(std::move(op), ErrClientClosed);
        c.pending.clear();
        c.out.clear();
        for (auto& op : inflight) finish(std::move(op), ErrClientClosed);
        inflight.clear();
        stop = true;
      } else {
        const Clock::time_point now = Clock::now();
        if (!c.pending.empty() && now >= c.firstDeadline) {
          // Queued operations past their deadline leave the queue, with
          // their bytes.
          std::deque<std::unique_ptr<Op>> kept;
          std::string keptOut;
          Clock::time_point first = kNever;
          size_t off = 0;
          for (auto& op : c.pending) {
            const size_t len = op->len;
            if (op->deadline <= now) {
              finish(std::move(op), timeoutError("write", server));
            } else {
              keptOut.append(c.out, off, len);
              first = std::min(first, op->deadline);
              kept.push_back(std::move(op));
            }
            off += len;
          }
          c.pending.swap(kept);
          c.out.swap(keptOut);
          c.firstDeadline = first;
        }
        if (!c.pending.empty() && !probing) {
          if (sock && inflight.empty() && now - lastReply > OpTimeout) {
            // Idle for a while: the server may have gone away meanwhile (a
            // restart closes every connection). A close that has arrived
            // is seen here and costs nothing; one that has not arrived yet
            // costs the one operation sent first, as the others wait for
            // its reply.
            if (closedWhileIdle(sock->fd)) {
              sock.reset();
              c.open = false;
            } else {
              probing = true;
            }
          }
          if (!sock) {
            dial = true;
          } else if (probing) {
            std::unique_ptr<Op> op = std::move(c.pending.front());
            c.pending.pop_front();
            wbuf.append(c.out, 0, op->len);
            c.out.erase(0, op->len);
            inflight.push_back(std::move(op));
          } else {
            if (wpos == wbuf.size()) {
              wbuf.swap(c.out);
              wpos = 0;
            } else {
              wbuf.append(c.out);
            }
            c.out.clear();
            for (auto& op : c.pending) inflight.push_back(std::move(op));
            c.pending.clear();
          }
          if (c.pending.empty()) c.firstDeadline = kNever;
          c.taken = inflight.size();
        }
        if (!dial && finished.empty() && (wpos == wbuf.size() || sendBlocked)) {
          // Nothing to do until the socket, a caller or a deadline wakes us.
          if (!c.pending.empty()) wakeAt = c.firstDeadline;
          if (!inflight.empty()) wakeAt = std::min(wakeAt, inflight.front()->deadline);
          c.asleep = true;
          sleep = true;
        }
      }
    }
    if (stop) break;

    if (dial) {
      std::unique_ptr<Socket> fresh;
      Error err = dialServer(s.addr, &fresh);
      if (err) {
        // One attempt for every operation queued: the failure is theirs.
        platform::MutexLock lk(s.mu);
        for (auto& op : c.pending) finish(std::move(op), err);
        c.pending.clear();
        c.out.clear();
        c.firstDeadline = kNever;
      } else {
        sock = std::move(fresh);
        lastReply = Clock::now();
        probing = false;
      }
      continue;
    }

    if (!sleep) {
      if (sock && wpos < wbuf.size() && !sendBlocked) {
        if (Error err = sendSome(sock->fd, wbuf, &wpos, &sendBlocked, server)) breakConn(err);
        if (wpos == wbuf.size()) {
          wbuf.clear();
          if (wbuf.capacity() > kKeepCapacity) std::string().swap(wbuf);
          wpos = 0;
        } else if (wpos > 65536 && wpos > wbuf.size() / 2) {
          wbuf.erase(0, wpos);
          wpos = 0;
        }
      }
      continue;
    }

    pollfd fds[2] = {{c.wake, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (sock) {
      // Read interest even with nothing in flight: a close by the server of
      // an idle connection is seen when it comes.
      fds[1] = {sock->fd, static_cast<short>(POLLIN | (sendBlocked ? POLLOUT : 0)), 0};
      n = 2;
    }
    const int rc = ::poll(fds, n, wakeAt == kNever ? -1 : remainingMs(wakeAt));
    if (rc < 0 && errno != EINTR) {
      // Nothing in the arguments can make poll fail; should it, waiting a
      // little keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rc > 0 && fds[0].revents) {
      eventfd_t v;
      (void)::eventfd_read(c.wake, &v);
    }
    if (rc > 0 && n == 2 && fds[1].revents) {
      if (fds[1].revents & POLLOUT) sendBlocked = false;
      if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
        Error readErr = readSome(*sock, server);
        bool fatal = false;
        while (!inflight.empty()) {
          Op& op = *inflight.front();
          Error opErr;
          Parsed r = parseReply(sock->buf, &sock->pos, op.get, op.keyView(), server, &opErr, op.value);
          if (r == Parsed::kMore) break;
          if (r == Parsed::kFatal) {
            breakConn(opErr);
            fatal = true;
            break;
          }
          std::unique_ptr<Op> done = std::move(inflight.front());
          inflight.pop_front();
          finish(std::move(done), std::move(opErr));
          lastReply = Clock::now();
          probing = false;
        }
        if (!fatal) {
          if (sock->pos == sock->buf.size()) {
            sock->buf.clear();
            if (sock->buf.capacity() > kKeepCapacity) std::string().swap(sock->buf);
            sock->pos = 0;
            if (readErr) {
              // A close with nothing in flight (an idle connection that the
              // server closed) costs nothing.
              if (inflight.empty()) {
                sock.reset();
              } else {
                breakConn(readErr);
              }
            }
          } else if (inflight.empty()) {
            // Bytes nobody asked for: the stream is not what we expect.
            breakConn(Error::New("memcache: unexpected bytes from " + server));
          } else if (readErr) {
            breakConn(readErr);
          } else if (sock->pos > 65536) {
            sock->buf.erase(0, sock->pos);
            sock->pos = 0;
          }
        }
      }
    }
    // A written operation not answered by its deadline fails the connection.
    if (sock && !inflight.empty() && Clock::now() >= inflight.front()->deadline)
      breakConn(timeoutError(wpos < wbuf.size() ? "write" : "read", server));
  }
  handOut();
}

void Client::GetAsync(std::string_view key, std::string* value, Done done) {
  if (!LegalKey(key)) {
    done(ErrMalformedKey);
    return;
  }
  auto op = std::make_unique_for_overwrite<Op>();  // the key bytes are written, not zeroed first
  op->done = std::move(done);
  op->value = value;
  op->get = true;
  op->keyLen = static_cast<uint8_t>(key.size());
  std::memcpy(op->key, key.data(), key.size());
  char head[8 + 250];
  std::memcpy(head, "gets ", 5);
  std::memcpy(head + 5, key.data(), key.size());
  std::memcpy(head + 5 + key.size(), "\r\n", 2);
  submit(key, std::move(op), std::string_view(head, key.size() + 7), {});
}

void Client::store(const char* verb, std::string_view key, std::string_view value, Done done) {
  if (!LegalKey(key)) {
    done(ErrMalformedKey);
    return;
  }
  auto op = std::make_unique_for_overwrite<Op>();  // the key bytes are written, not zeroed first
  op->done = std::move(done);
  op->keyLen = static_cast<uint8_t>(key.size());
  std::memcpy(op->key, key.data(), key.size());
  // "<verb> <key> 0 0 <bytes>\r\n"; the value and its "\r\n" follow.
  char head[8 + 250 + 32];
  size_t n = std::strlen(verb);
  std::memcpy(head, verb, n);
  head[n++] = ' ';
  std::memcpy(head + n, key.data(), key.size());
  n += key.size();
  std::memcpy(head + n, " 0 0 ", 5);
  n += 5;
  auto [end, ec] = std::to_chars(head + n, head + sizeof head - 2, value.size());
  (void)ec;  // 24 bytes hold any size_t
  n = static_cast<size_t>(end - head);
  head[n++] = '\r';
  head[n++] = '\n';
  submit(key, std::move(op), std::string_view(head, n), value);
}

void Client::SetAsync(std::string_view key, std::string_view value, Done done) {
  store("set", key, value, std::move(done));
}

void Client::AddAsync(std::string_view key, std::string_view value, Done done) {
  store("add", key, value, std::move(done));
}

namespace {

// The wait of a blocking call: its completion's outcome, on the caller's
// stack. The completion notifies under the lock, so the caller cannot
// return and free it before the completion is done with it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Client::Done callback() {
    return [this](Error e) {
      std::lock_guard<std::mutex> lk(mu);
      err = std::move(e);
      done = true;
      cv.notify_one();
    };
  }
  Error wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return done; });
    return err;
  }
};

}  // namespace

Error Client::Get(std::string_view key, std::string* value) {
  Waiter w;
  GetAsync(key, value, w.callback());
  return w.wait();
}

Error Client::Set(std::string_view key, std::string_view value) {
  Waiter w;
  SetAsync(key, value, w.callback());
  return w.wait();
}

Error Client::Add(std::string_view key, std::string_view value) {
  Waiter w;
  AddAsync(key, value, w.callback());
  return w.wait();
}

}  // namespace storage::memcache
