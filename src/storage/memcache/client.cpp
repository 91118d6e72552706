#include "storage/memcache/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <system_error>
#include <thread>
#include <charconv>
#include <cstring>

#include "platform/metrics.h"
#include "platform/text.h"
#include "storage/memcache/reply.h"

namespace storage::memcache {

const Error ErrMalformedKey = Error::New("malformed: key is too long or contains invalid characters");
const Error ErrNotStored = Error::New("memcache: item not stored");
const Error ErrNoServers = Error::New("memcache: no servers configured or available");

namespace {

using Clock = std::chrono::steady_clock;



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

Error Resolve(const std::string& entry, NetAddr* server) {
  if (entry.find('/') != std::string::npos) {
    *server = NetAddr{"unix", entry};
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
  *server = NetAddr{"tcp", text + ":" + port};
  return Error();
}

// ---- the fixed server list ----

Error ServerList::PickServer(std::string_view key, NetAddr* server) const {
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

Error ServerList::Each(const std::function<Error(const NetAddr&)>& each) const {
  for (const NetAddr& s : servers_) {
    if (Error err = each(s)) return err;
  }
  return Error();
}

// ---- connections ----

namespace {


}  // namespace
// One TCP (or Unix) connection and the bytes read from it that are not yet
// parsed. Only its connection's loop touches it.
struct Client::Socket {
  int fd = -1;
  std::string buf;
  size_t pos = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr auto kNever = std::chrono::steady_clock::time_point::max();

// A buffer that held a large value is let go once empty rather than kept
// at its largest size for the connection's life.
constexpr size_t kKeepCapacity = 1 << 20;

// An address list from getaddrinfo, freed with it.
using AddrList = std::unique_ptr<AddrInfo>;

}  // namespace

// One queued operation: what its reply must be, where a hit goes, its
// deadline and its completion. Its command bytes wait in its connection's
// queue (len of them, in queue order) until the loop writes them.
// A batch check (mark) has no completion and no key: its reply ends the
// batch written before it.
struct Client::Op {
  Done done;
  std::string* value = nullptr;  // get: where a hit goes (may be null)
  Clock::time_point deadline;
  Error err;
  std::string got;  // a hit, held until the batch's check has come back
  size_t len = 0;
  uint64_t markNo = 0;  // a mark: the number its reply must carry
  bool get = false;     // "gets": a value or a miss; otherwise one reply line
  bool del = false;     // "delete": no data block follows the command
  bool mark = false;
  uint8_t keyLen = 0;
  char key[250];
  std::string_view keyView() const { return std::string_view(key, keyLen); }
};

// One event loop: a thread, its epoll set and its wake-up eventfd. Loop i
// serves the connection slots i, i + EventLoops, ... of every server.
struct Client::Loop {
  platform::Mutex mu;
  // Connections with operations (or a name lookup's result) the loop has
  // not taken yet; each is listed once.
  std::vector<Conn*> ready GUARDED_BY(mu);
  bool asleep GUARDED_BY(mu) = false;  // in epoll_wait, or about to be: a caller queuing work wakes it
  bool stopping GUARDED_BY(mu) = false;
  size_t index = 0;
  int wake = -1;  // eventfd
  int ep = -1;    // epoll
  std::thread thread;
  // Lists c as having work for the loop; true when the caller must wake
  // the loop through its eventfd (it sleeps, or is about to).
  bool listReady(Conn* c) REQUIRES(mu);
  ~Loop() {
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
  }
};

// One connection slot of a server. The fields up to lookupErr are guarded
// by its loop's lock (the annotations cannot name it from here); load and
// open are read without a lock to pick a slot; the rest is the loop's own.
struct Client::Conn {
  Server* server = nullptr;
  Loop* loop = nullptr;
  size_t slot = 0;  // its place among its server's connections

  std::deque<std::unique_ptr<Op>> pending;  // queued, not yet taken by the loop
  std::string out;                          // the command bytes of pending, in order
  Clock::time_point firstDeadline = kNever;  // none of pending is due before
  bool listed = false;                       // in loop->ready
  bool lookupAsked = false;                  // a lookup of the server's name is out
  bool lookupDone = false;                   // its result is in lookup and lookupErr
  AddrList lookup;
  Error lookupErr;

  std::atomic<uint32_t> load{0};  // operations queued or in flight
  std::atomic<bool> open{false};  // the loop holds a connected socket

  enum class State { kClosed, kLookingUp, kConnecting, kOpen };
  State state = State::kClosed;
  bool used = false;                     // in the loop's list of connections it serves
  bool openedBefore = false;             // a later open is a reconnect
  std::unique_ptr<Socket> sock;          // while connecting or open
  uint32_t events = 0;                   // what sock is registered for in the epoll set
  AddrList dialList;                     // the addresses a lookup gave this dial
  const addrinfo* dialNext = nullptr;    // the next address to try
  std::string dialLast;                  // why the last address failed
  Clock::time_point dialDeadline = kNever;
  std::deque<std::unique_ptr<Op>> waiting;  // taken from pending, not yet written
  std::string wout;                         // their command bytes
  std::deque<std::unique_ptr<Op>> inflight;  // written (or in wbuf), answered in this order
  std::string wbuf;                          // bytes still to go out
  size_t wpos = 0;
  bool sendBlocked = false;  // the socket took no more: wait until it polls writable
  bool probing = false;      // one operation sent on a connection that was idle; the rest wait for its reply
  Clock::time_point lastReply;
  size_t held = 0;           // of inflight, the first ones, read and waiting for their batch's check
  uint64_t marks = 0;        // the number of the last check sent
  MarkReply markReply = MarkReply::kUnknown;
};

bool Client::Loop::listReady(Conn* c) {
  if (!c->listed) {
    c->listed = true;
    ready.push_back(c);
  }
  if (!asleep) return false;
  asleep = false;
  return true;
}

// One server: its address, prepared for dialling, and its connection slots.
struct Client::Server {
  NetAddr addr;
  // How to reach it: a Unix socket path, numeric TCP addresses (looked up
  // once, here, with no name service involved), or a name that each dial
  // looks up again on the lookup thread. dialErr: the text cannot be
  // dialled at all (every dial fails with it).
  bool unixPath = false;
  bool byName = false;
  AddrList numeric;
  sockaddr_un unixAddr{};  // a Unix path, as the one entry of unixList
  addrinfo unixList{};
  Error dialErr;
  Conn conns[MaxOpenPerServer];
};

// The thread that looks up server names, so that a slow name service holds
// no event loop. Started by the first lookup.
struct Client::Lookups {
  platform::Mutex mu;
  std::condition_variable cv;  // waits on mu
  std::deque<Conn*> queue GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  std::thread thread GUARDED_BY(mu);  // started by the first lookup
};

const Error ErrClientClosed = Error::New("memcache: client closed");

namespace {

// The loop whose thread this is, if any: a call made from a completion
// queues on that loop's own connection, so it needs no wake-up and no
// other thread.
thread_local const void* tLoopClient = nullptr;
thread_local size_t tLoopIndex = 0;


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


}  // namespace

Client::Client(std::unique_ptr<Selector> selector)
    : selector_(std::move(selector)), lookups_(std::make_unique<Lookups>()) {
  // The loops first: every connection slot belongs to one. Their threads
  // never read the server map.
  for (size_t i = 0; i < EventLoops && !broken_; ++i) {
    auto& l = loops_[i];
    l = std::make_unique<Loop>();
    l->index = i;
    l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    l->ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (l->wake < 0 || l->ep < 0 || ::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &ev) < 0) {
      broken_ = Error::New("memcache: cannot start an event loop: " + sysError(errno));
      break;
    }
    try {
      Loop* lp = l.get();
      l->thread = std::thread([this, lp] { run(*lp); });
    } catch (const std::system_error& e) {
      broken_ = Error::New(std::string("memcache: cannot start an event loop: ") + e.what());
    }
  }
  // The server set is fixed for the client's life: one entry per server,
  // made now, so that finding a key's server takes no lock.
  (void)selector_->Each([&](const NetAddr& a) {
    if (!servers_.count(a.String())) servers_.emplace(a.String(), newServer(a));
    return Error();
  });
}

std::unique_ptr<Client::Server> Client::newServer(const NetAddr& addr) {
  auto sp = std::make_unique<Server>();
  Server& s = *sp;
  s.addr = addr;
  for (size_t i = 0; i < MaxOpenPerServer; ++i) {
    s.conns[i].server = &s;
    s.conns[i].slot = i;
    s.conns[i].loop = loops_[i % EventLoops].get();  // null only when the client is broken_
  }
  // Prepared for dialling without waiting for a name service.
  const std::string& text = s.addr.String();
  if (s.addr.Network() == "unix") {
    s.unixPath = true;
    if (text.size() >= sizeof s.unixAddr.sun_path) {
      s.dialErr = Error::New("memcache: dial unix " + text + ": path too long");
      return sp;
    }
    s.unixAddr.sun_family = AF_UNIX;
    std::memcpy(s.unixAddr.sun_path, text.data(), text.size());
    s.unixList.ai_family = AF_UNIX;
    s.unixList.ai_socktype = SOCK_STREAM;
    s.unixList.ai_addr = reinterpret_cast<sockaddr*>(&s.unixAddr);
    s.unixList.ai_addrlen = sizeof s.unixAddr;
    return sp;
  }
  std::string host, port;
  if (Error err = splitHostPort(text, &host, &port)) {
    s.dialErr = Error::New("memcache: dial tcp " + text + ": " + err.message());
    return sp;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  auto list = std::make_unique<AddrInfo>();
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list->list) == 0) {
    s.numeric = std::move(list);
  } else {
    s.byName = true;
  }
  return sp;
}

Client::~Client() {
  // The lookup thread first: a loop that asks for a lookup from here on is
  // refused and fails the dial with ErrClientClosed.
  std::thread lookupThread;
  {
    platform::MutexLock lk(lookups_->mu);
    lookups_->stop = true;
    lookupThread = std::move(lookups_->thread);
  }
  lookups_->cv.notify_all();
  if (lookupThread.joinable()) lookupThread.join();
  {
    platform::MutexLock lock(mu_);
    closing_ = true;  // a completion's call from here on makes no new server
  }
  for (auto& l : loops_) {
    if (!l) continue;
    {
      platform::MutexLock lk(l->mu);
      l->stopping = true;
    }
    if (l->wake >= 0) (void)::eventfd_write(l->wake, 1);
  }
  for (auto& l : loops_)
    if (l && l->thread.joinable()) l->thread.join();
}

Client::Server* Client::serverFor(const NetAddr& addr, Error* err) {
  if (broken_) {
    *err = broken_;
    return nullptr;
  }
  auto it = servers_.find(addr.String());
  if (it != servers_.end()) return it->second.get();
  // A server the selector did not list at construction.
  platform::MutexLock lock(mu_);
  if (closing_) {
    *err = ErrClientClosed;
    return nullptr;
  }
  auto& slot = extra_[addr.String()];
  if (!slot) slot = newServer(addr);
  return slot.get();
}

void Client::submit(std::string_view key, std::unique_ptr<Op> op, std::string_view head, std::string_view value) {
  NetAddr addr;
  Error err = selector_->PickServer(key, &addr);
  Server* s = err ? nullptr : serverFor(addr, &err);
  if (!s) {
    op->done(err);
    return;
  }
  op->len = head.size() + (op->get || op->del ? 0 : value.size() + 2);
  // The slot: an idle open connection first; else one not open yet, so
  // one more opens only when the open ones are busy; else the least loaded.
  // A call made on one of this client's loops (from a completion) chooses
  // among that loop's own slots, so it needs no other thread. The loads are
  // read without a lock: they only steer the choice.
  size_t first = 0, step = 1;
  if (tLoopClient == this) {
    first = tLoopIndex;
    step = EventLoops;
  }
  Conn* c = nullptr;
  for (size_t i = first; i < MaxOpenPerServer && !c; i += step)
    if (s->conns[i].open.load(std::memory_order_relaxed) && s->conns[i].load.load(std::memory_order_relaxed) == 0)
      c = &s->conns[i];
  for (size_t i = first; i < MaxOpenPerServer && !c; i += step)
    if (!s->conns[i].open.load(std::memory_order_relaxed) && s->conns[i].load.load(std::memory_order_relaxed) == 0)
      c = &s->conns[i];
  if (!c) {
    c = &s->conns[first];
    for (size_t i = first; i < MaxOpenPerServer; i += step)
      if (s->conns[i].load.load(std::memory_order_relaxed) < c->load.load(std::memory_order_relaxed))
        c = &s->conns[i];
  }
  Loop& l = *c->loop;
  bool wake = false;
  {
    platform::MutexLock lk(l.mu);
    if (l.stopping) {
      err = ErrClientClosed;
    } else {
      const bool open = c->open.load(std::memory_order_relaxed);
      op->deadline = Clock::now() + OpTimeout + (open ? std::chrono::milliseconds(0) : ConnectTimeout);
      c->firstDeadline = std::min(c->firstDeadline, op->deadline);
      c->out.append(head);
      if (!op->get && !op->del) c->out.append(value).append("\r\n");
      c->pending.push_back(std::move(op));
      c->load.fetch_add(1, std::memory_order_relaxed);
      wake = l.listReady(c);
    }
  }
  if (err) {
    op->done(err);
    return;
  }
  // The destructor closes the eventfd only after the loops have ended, and
  // no caller runs beside it but completions, which run on those loops.
  if (wake) (void)::eventfd_write(l.wake, 1);
}

bool Client::askLookup(Conn* c, Error* err) {
  platform::MutexLock lk(lookups_->mu);
  if (lookups_->stop) {
    *err = ErrClientClosed;
    return false;
  }
  if (!lookups_->thread.joinable()) {
    try {
      lookups_->thread = std::thread([this] { lookupLoop(); });
    } catch (const std::system_error& e) {
      *err = Error::New("memcache: dial tcp " + c->server->addr.String() + ": cannot start the lookup thread: " +
                        e.what());
      return false;
    }
  }
  lookups_->queue.push_back(c);
  lookups_->cv.notify_one();
  return true;
}

void Client::lookupLoop() {
  pthread_setname_np(pthread_self(), "tw-mc-lookup");
  for (;;) {
    Conn* c;
    {
      platform::UniqueLock lk(lookups_->mu);
      lookups_->cv.wait(lk.native(), [this]() REQUIRES(lookups_->mu) { return lookups_->stop || !lookups_->queue.empty(); });
      if (lookups_->stop) return;
      c = lookups_->queue.front();
      lookups_->queue.pop_front();
    }
    auto list = std::make_unique<AddrInfo>();
    Error err = resolve(c->server->addr.String(), list.get());
    Loop& l = *c->loop;
    bool wake = false;
    {
      platform::MutexLock lk(l.mu);
      c->lookupAsked = false;
      c->lookupDone = true;
      c->lookup = std::move(list);
      c->lookupErr = std::move(err);
      wake = l.listReady(c);
    }
    if (wake) (void)::eventfd_write(l.wake, 1);
  }
}

// The state of one loop's run: what it serves and the outcomes it has yet
// to hand out. Only the loop's thread touches it.
struct Client::LoopRun {
  Client& client;
  Loop& loop;
  std::vector<Conn*> conns;                   // every connection this loop has served
  std::vector<std::unique_ptr<Op>> finished;  // outcomes to hand out, with no lock held
  Clock::time_point now;
  Clock::time_point nextSweep = kNever;  // no deadline of any connection is before

  const std::string& name(const Conn& c) const { return c.server->addr.String(); }

  void finish(Conn& c, std::unique_ptr<Op> op, Error err) {
    if (op->mark) return;  // a check: nobody waits for it
    c.load.fetch_sub(1, std::memory_order_relaxed);
    op->err = std::move(err);
    finished.push_back(std::move(op));
  }

  // Hands out the finished outcomes. An exception escaping a completion is
  // dropped, so that the loop goes on serving the other operations.
  void handOut() {
    for (auto& op : finished) {
      try {
        op->done(std::move(op->err));
      } catch (...) {
      }
    }
    finished.clear();
  }

  void failWaiting(Conn& c, const Error& err) {
    for (auto& op : c.waiting) finish(c, std::move(op), err);
    c.waiting.clear();
    c.wout.clear();
  }

  void watch(Conn& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    // Cannot fail for a socket of ours but on memory exhaustion; the
    // operations' deadlines then end what waits on it.
    (void)::epoll_ctl(loop.ep, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.sock->fd, &ev);
    c.events = events;
  }

  // Closes the socket (which leaves the epoll set with it).
  void closeSocket(Conn& c) {
    c.sock.reset();
    c.events = 0;
    c.state = Conn::State::kClosed;
    c.open.store(false, std::memory_order_relaxed);
    c.wbuf.clear();
    c.wpos = 0;
    c.sendBlocked = false;
    c.probing = false;
    c.dialList.reset();
    c.dialNext = nullptr;
  }

  // Drops the connection and fails what was written on it: the operation
  // whose reply was being read (else the first) gets err; the ones behind it
  // can no longer be told apart, and the ones before it, read but held for
  // their batch's check, were never confirmed. Operations not written yet
  // stay, for a new connection.
  void breakConn(Conn& c, const Error& err) {
    closeSocket(c);
    const size_t at = c.held < c.inflight.size() && !c.inflight[c.held]->mark ? c.held : 0;
    Error before, behind;
    for (size_t i = 0; i < c.inflight.size(); ++i) {
      auto& op = c.inflight[i];
      if (i == at) {
        finish(c, std::move(op), err);
      } else if (i < at) {
        if (!before)
          before = Error::New("memcache: connection to " + name(c) + " closed after an operation failed, before this "
                              "one's reply was checked: " + err.message());
        finish(c, std::move(op), before);
      } else {
        if (!behind)
          behind = Error::New("memcache: connection to " + name(c) +
                              " closed after an earlier operation failed: " + err.message());
        finish(c, std::move(op), behind);
      }
    }
    c.inflight.clear();
    c.held = 0;
  }

  // Ends the batch just moved onto the wire (its last deadline is due)
  // with its check.
  void appendMark(Conn& c, Clock::time_point due) {
    auto m = std::make_unique<Op>();
    m->mark = true;
    m->markNo = ++c.marks;
    m->deadline = due;
    AppendMarkCommand(&c.wbuf, m->markNo);
    c.inflight.push_back(std::move(m));
  }

  // The dial failed: one attempt for every operation waiting, so the
  // failure is theirs.
  void dialFailed(Conn& c, const Error& err) {
    closeSocket(c);
    failWaiting(c, err);
  }

  void opened(Conn& c) {
    if (!c.server->unixPath) {
      int one = 1;
      setsockopt(c.sock->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    c.dialList.reset();
    c.dialNext = nullptr;
    if (c.openedBefore) platform::metrics::StoreReconnected();
    c.openedBefore = true;
    c.state = Conn::State::kOpen;
    c.open.store(true, std::memory_order_relaxed);
    c.lastReply = now;
    c.probing = false;
    c.markReply = MarkReply::kUnknown;
    // Read interest even with nothing in flight: a close by the server of
    // an idle connection is seen when it comes.
    watch(c, EPOLLIN);
  }

  // Starts a non-blocking connect to the next address of the dial; opens
  // the connection when it completes at once, fails the dial when no
  // address is left.
  void tryNext(Conn& c) {
    while (c.dialNext) {
      const addrinfo* a = c.dialNext;
      c.dialNext = a->ai_next;
      auto s = std::make_unique<Socket>();
      s->fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (s->fd < 0) {
        c.dialLast = sysError(errno);
        continue;
      }
      int rc;
      do {
        rc = ::connect(s->fd, a->ai_addr, a->ai_addrlen);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0 && errno != EINPROGRESS) {
        c.dialLast = sysError(errno);
        continue;
      }
      c.sock = std::move(s);
      c.events = 0;
      if (rc == 0) {
        opened(c);
        return;
      }
      c.state = Conn::State::kConnecting;
      watch(c, EPOLLOUT);
      return;
    }
    dialFailed(c, Error::New(std::string("memcache: dial ") + (c.server->unixPath ? "unix " : "tcp ") + name(c) +
                             ": " + c.dialLast));
  }

  void dial(Conn& c) {
    Server& s = *c.server;
    c.dialDeadline = now + ConnectTimeout;
    nextSweep = std::min(nextSweep, c.dialDeadline);
    c.dialLast = "no address";
    if (s.dialErr) {
      dialFailed(c, s.dialErr);
      return;
    }
    if (s.byName) {
      c.state = Conn::State::kLookingUp;
      Error err;
      bool asked;
      {
        platform::MutexLock lk(loop.mu);
        asked = c.lookupAsked;  // one lookup at a time: a dial after a timed-out one waits for it
        if (!asked) c.lookupAsked = true;
      }
      if (!asked && !client.askLookup(&c, &err)) {
        {
          platform::MutexLock lk(loop.mu);
          c.lookupAsked = false;
        }
        dialFailed(c, err);
      }
      return;
    }
    c.dialNext = s.unixPath ? &s.unixList : s.numeric->list;
    tryNext(c);
  }

  // The lookup for c's dial has come back.
  void lookedUp(Conn& c, AddrList list, const Error& err) {
    if (c.state != Conn::State::kLookingUp) return;  // its dial ended meanwhile
    if (now >= c.dialDeadline) {
      dialFailed(c, Error::New("memcache: connect timeout to " + name(c)));
      return;
    }
    if (err) {
      dialFailed(c, Error::New("memcache: dial tcp " + name(c) + ": " + err.message()));
      return;
    }
    c.dialList = std::move(list);
    c.dialNext = c.dialList->list;
    tryNext(c);
  }

  // The connecting socket polled writable or failed.
  void connectDone(Conn& c) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(c.sock->fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) soerr = errno;
    if (soerr == 0) {
      opened(c);
      return;
    }
    c.sock.reset();
    c.events = 0;
    c.dialLast = sysError(soerr);
    tryNext(c);
  }

  void flush(Conn& c) {
    if (!c.sock || c.state != Conn::State::kOpen || c.wpos == c.wbuf.size() || c.sendBlocked) return;
    if (Error err = sendSome(c.sock->fd, c.wbuf, &c.wpos, &c.sendBlocked, name(c))) {
      breakConn(c, err);
      return;
    }
    if (c.wpos == c.wbuf.size()) {
      c.wbuf.clear();
      if (c.wbuf.capacity() > kKeepCapacity) std::string().swap(c.wbuf);
      c.wpos = 0;
    } else if (c.wpos > 65536 && c.wpos > c.wbuf.size() / 2) {
      c.wbuf.erase(0, c.wpos);
      c.wpos = 0;
    }
    watch(c, c.sendBlocked ? EPOLLIN | EPOLLOUT : EPOLLIN);
  }

  // Moves waiting operations onto the connection (dialling it first when
  // it is closed) and writes what the socket takes.
  void advance(Conn& c) {
    if (c.waiting.empty()) return;
    if (c.state == Conn::State::kOpen && c.inflight.empty() && !c.probing && now - c.lastReply > OpTimeout) {
      // Idle for a while: the server may have gone away meanwhile (a
      // restart closes every connection). A close that has arrived is seen
      // here and costs nothing; one that has not arrived yet costs the one
      // operation sent first, as the others wait for its reply.
      if (closedWhileIdle(c.sock->fd)) {
        closeSocket(c);
      } else {
        c.probing = true;
      }
    }
    if (c.state == Conn::State::kClosed) {
      dial(c);  // opens it at once, or later from an event
      if (c.state != Conn::State::kOpen) return;
    }
    if (c.state != Conn::State::kOpen) return;
    if (c.probing) {
      if (!c.inflight.empty()) return;
      std::unique_ptr<Op> op = std::move(c.waiting.front());
      c.waiting.pop_front();
      c.wbuf.append(c.wout, 0, op->len);
      c.wout.erase(0, op->len);
      const Clock::time_point due = op->deadline;
      c.inflight.push_back(std::move(op));
      appendMark(c, due);
    } else {
      if (c.wpos == c.wbuf.size()) {
        c.wbuf.swap(c.wout);
        c.wpos = 0;
      } else {
        c.wbuf.append(c.wout);
      }
      c.wout.clear();
      Clock::time_point due = Clock::time_point::min();
      for (auto& op : c.waiting) due = std::max(due, op->deadline);
      if (c.inflight.empty()) {
        c.inflight.swap(c.waiting);
      } else {
        for (auto& op : c.waiting) c.inflight.push_back(std::move(op));
        c.waiting.clear();
      }
      appendMark(c, due);
    }
    flush(c);
  }

  // Reads what has come and hands each reply to its operation.
  void readable(Conn& c) {
    Socket& sock = *c.sock;
    Error readErr = readSome(sock, name(c));
    while (c.held < c.inflight.size()) {
      Op& op = *c.inflight[c.held];
      Error opErr;
      if (!op.mark) {
        // Read and held: answered only when the batch's check comes back.
        Parsed r = ParseReply(sock.buf, &sock.pos, op.get, op.del, op.keyView(), name(c), &opErr, &op.got);
        if (r == Parsed::kMore) break;
        if (r == Parsed::kFatal) {
          breakConn(c, opErr);
          return;
        }
        op.err = std::move(opErr);
        ++c.held;
        continue;
      }
      Parsed r = ParseMark(sock.buf, &sock.pos, op.markNo, &c.markReply, name(c), &opErr);
      if (r == Parsed::kMore) break;
      if (r == Parsed::kFatal) {
        breakConn(c, opErr);
        return;
      }
      for (size_t i = 0; i <= c.held; ++i) {
        std::unique_ptr<Op> done = std::move(c.inflight.front());
        c.inflight.pop_front();
        if (done->get && !done->err && done->value) *done->value = std::move(done->got);
        Error err = std::move(done->err);
        finish(c, std::move(done), std::move(err));
      }
      c.held = 0;
      c.lastReply = now;
      c.probing = false;
    }
    if (c.inflight.empty() && c.slot >= MaxIdlePerServer) nextSweep = std::min(nextSweep, now + IdleLinger);
    if (sock.pos == sock.buf.size()) {
      sock.buf.clear();
      if (sock.buf.capacity() > kKeepCapacity) std::string().swap(sock.buf);
      sock.pos = 0;
      if (readErr) {
        // A close with nothing in flight (an idle connection that the
        // server closed) costs nothing.
        if (c.inflight.empty()) {
          closeSocket(c);
        } else {
          breakConn(c, readErr);
        }
      }
    } else if (c.inflight.empty()) {
      // Bytes nobody asked for: the stream is not what we expect.
      breakConn(c, Error::New("memcache: unexpected bytes from " + name(c)));
    } else if (readErr) {
      breakConn(c, readErr);
    } else if (sock.pos > 65536) {
      sock.buf.erase(0, sock.pos);
      sock.pos = 0;
    }
  }

  void onEvent(Conn& c, uint32_t ev) {
    if (!c.sock) return;
    if (c.state == Conn::State::kConnecting) {
      connectDone(c);
    } else {
      if (ev & EPOLLOUT) c.sendBlocked = false;
      if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) readable(c);
      flush(c);
    }
    advance(c);  // a reply to a probe lets the rest go; a broken connection's waiting ones dial again
  }

  // Fails what is past its deadline and finds the next deadline.
  void sweep() {
    Clock::time_point next = kNever;
    for (Conn* cp : conns) {
      Conn& c = *cp;
      auto dialling = [&c] { return c.state == Conn::State::kLookingUp || c.state == Conn::State::kConnecting; };
      if (dialling() && now >= c.dialDeadline) dialFailed(c, Error::New("memcache: connect timeout to " + name(c)));
      // A written operation not answered by its deadline fails the
      // connection; the waiting ones go out on a new one.
      if (!c.inflight.empty() && now >= c.inflight.front()->deadline) {
        breakConn(c, timeoutError(c.wpos < c.wbuf.size() ? "write" : "read", name(c)));
        advance(c);
      }
      if (!c.waiting.empty()) {
        // Operations not written by their deadline leave the queue, with
        // their bytes.
        std::deque<std::unique_ptr<Op>> kept;
        std::string keptOut;
        size_t off = 0;
        for (auto& op : c.waiting) {
          const size_t len = op->len;
          if (op->deadline <= now) {
            finish(c, std::move(op), timeoutError("write", name(c)));
          } else {
            keptOut.append(c.wout, off, len);
            next = std::min(next, op->deadline);
            kept.push_back(std::move(op));
          }
          off += len;
        }
        c.waiting.swap(kept);
        c.wout.swap(keptOut);
      }
      if (c.slot >= MaxIdlePerServer && c.state == Conn::State::kOpen && c.inflight.empty() && c.waiting.empty()) {
        // A connection beyond those that stay open: closed once idle for
        // IdleLinger, unless a caller has just queued on it (it is then
        // marked closed under the lock, so no caller counts on it as open).
        if (now - c.lastReply >= IdleLinger) {
          bool idle;
          {
            platform::MutexLock lk(loop.mu);
            idle = c.pending.empty();
            if (idle) c.open.store(false, std::memory_order_relaxed);
          }
          if (idle) closeSocket(c);
        } else {
          next = std::min(next, c.lastReply + IdleLinger);
        }
      }
      if (dialling()) next = std::min(next, c.dialDeadline);
      if (!c.inflight.empty()) next = std::min(next, c.inflight.front()->deadline);
    }
    nextSweep = next;
  }

  // The client goes: everything taken or in flight fails (what was still
  // queued was failed under the loop's lock).
  void stop() {
    for (Conn* c : conns) {
      failWaiting(*c, ErrClientClosed);
      for (auto& op : c->inflight) finish(*c, std::move(op), ErrClientClosed);
      c->inflight.clear();
      c->held = 0;
      closeSocket(*c);
    }
    handOut();
  }
};

void Client::run(Loop& l) {
  pthread_setname_np(pthread_self(), "tw-memcache");
  tLoopClient = this;
  tLoopIndex = l.index;
  LoopRun r{*this, l, {}, {}, Clock::now()};
  std::vector<Conn*> taken;
  struct Looked {
    Conn* conn;
    AddrList list;
    Error err;
  };
  std::vector<Looked> looked;
  epoll_event evs[64];
  for (;;) {
    r.handOut();
    bool stop = false;
    {
      platform::MutexLock lk(l.mu);
      l.asleep = false;
      taken.swap(l.ready);
      stop = l.stopping;
      for (Conn* c : taken) {
        c->listed = false;
        if (stop) {
          for (auto& op : c->pending) r.finish(*c, std::move(op), ErrClientClosed);
          c->pending.clear();
          c->out.clear();
          c->firstDeadline = kNever;
          continue;
        }
        if (!c->pending.empty()) {
          r.nextSweep = std::min(r.nextSweep, c->firstDeadline);
          c->firstDeadline = kNever;
          if (c->waiting.empty()) {
            c->waiting.swap(c->pending);
            c->wout.swap(c->out);
          } else {
            for (auto& op : c->pending) c->waiting.push_back(std::move(op));
            c->pending.clear();
            c->wout.append(c->out);
            c->out.clear();
          }
        }
        if (c->lookupDone) {
          c->lookupDone = false;
          looked.push_back({c, std::move(c->lookup), std::move(c->lookupErr)});
        }
      }
    }
    if (stop) {
      r.stop();
      break;
    }
    r.now = Clock::now();
    for (Looked& x : looked) r.lookedUp(*x.conn, std::move(x.list), x.err);
    looked.clear();
    for (Conn* c : taken) {
      if (!c->used) {
        c->used = true;
        r.conns.push_back(c);
      }
      r.advance(*c);
    }
    taken.clear();

    bool busy = !r.finished.empty();
    if (!busy) {
      platform::MutexLock lk(l.mu);
      if (l.ready.empty()) {
        l.asleep = true;
      } else {
        busy = true;
      }
    }
    const int timeout = busy ? 0 : r.nextSweep == kNever ? -1 : remainingMs(r.nextSweep);
    const int n = ::epoll_wait(l.ep, evs, 64, timeout);
    r.now = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!evs[i].data.ptr) {
        eventfd_t v;
        (void)::eventfd_read(l.wake, &v);
        continue;
      }
      r.onEvent(*static_cast<Conn*>(evs[i].data.ptr), evs[i].events);
    }
    if (n < 0 && errno != EINTR) {
      // Nothing in the arguments can make epoll_wait fail; should it,
      // waiting a little keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r.now >= r.nextSweep) r.sweep();
  }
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

void Client::DeleteAsync(std::string_view key, Done done) {
  if (!LegalKey(key)) {
    done(ErrMalformedKey);
    return;
  }
  auto op = std::make_unique_for_overwrite<Op>();  // the key bytes are written, not zeroed first
  op->done = std::move(done);
  op->del = true;
  op->keyLen = static_cast<uint8_t>(key.size());
  std::memcpy(op->key, key.data(), key.size());
  char head[16 + 250];
  std::memcpy(head, "delete ", 7);
  std::memcpy(head + 7, key.data(), key.size());
  std::memcpy(head + 7 + key.size(), "\r\n", 2);
  submit(key, std::move(op), std::string_view(head, key.size() + 9), {});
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
  platform::Mutex mu;
  std::condition_variable cv;  // waits on mu
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Client::Done callback() {
    return [this](Error e) {
      platform::MutexLock lk(mu);
      err = std::move(e);
      done = true;
      cv.notify_one();
    };
  }
  Error wait() {
    platform::UniqueLock lk(mu);
    cv.wait(lk.native(), [this]() REQUIRES(mu) { return done; });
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

Error Client::Delete(std::string_view key) {
  Waiter w;
  DeleteAsync(key, w.callback());
  return w.wait();
}

Error Client::Add(std::string_view key, std::string_view value) {
  Waiter w;
  AddAsync(key, value, w.callback());
  return w.wait();
}

}  // namespace storage::memcache
