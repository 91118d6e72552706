#include "storage/redis/redis.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <atomic>
#include <deque>
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/metrics.h"
#include "platform/text.h"
#include "storage/redis/frame.h"

namespace storage::redis {

namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr auto kStartDeadline = std::chrono::seconds(10);
// A connection with calls in flight from which no byte has come for this
// long is dropped. A healthy Redis answers in well under a
// millisecond, and its longest pauses (a fork, a slow disk under the
// append-only file, another client's long command or script, after 5 s of
// which Redis answers others with BUSY) stay well below it.
constexpr auto kStallBound = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 5 * 60;
constexpr size_t kReadChunk = 64 * 1024;

// Splits "host:port" (the host may be a bracketed IPv6 literal). An empty
// host means this machine.
Error splitHostPort(const std::string& addr, std::string* host, int* port) {
  auto bad = [&](const std::string& why) { return Error::New("address " + addr + ": " + why); };
  std::string h, p;
  if (Error err = platform::SplitHostPort(addr, &h, &p)) return bad(err.message());
  // A bracket anywhere but around the whole host.
  const bool bracketed = addr.front() == '[';
  if (!bracketed && h.find_first_of("[]") != std::string::npos) return bad("unexpected bracket in address");
  int n = 0;
  if (!platform::ParsePort(p, &n)) return bad("invalid port");
  *host = h.empty() ? "localhost" : h;
  *port = n;
  return Error();
}

// Keep-alive probes on an idle connection every kKeepAliveSeconds.
Error enableKeepAlive(int fd) {
  int on = 1, secs = kKeepAliveSeconds;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return platform::SysError("setsockopt", errno);
  return Error();
}

// Appends one command in the protocol's request form, an array of bulk
// strings, to *out.
void appendCommand(std::string* out, std::span<const std::string_view> args) {
  char num[24];
  auto appendCount = [&](char tag, size_t n) {
    out->push_back(tag);
    auto r = std::to_chars(num, num + sizeof num, n);
    out->append(num, r.ptr).append("\r\n");
  };
  appendCount('*', args.size());
  for (std::string_view a : args) {
    appendCount('$', a.size());
    out->append(a).append("\r\n");
  }
}

std::string encode(std::initializer_list<std::string_view> args) {
  std::string out;
  appendCommand(&out, std::span<const std::string_view>(args.begin(), args.size()));
  return out;
}

// Every call after Close: the stores' one closed error.
const Error& errClosed() { return ErrClosed; }

// The Redis key of a record: resolveNamespace over the namespace parts and
// the key, that is the key alone without parts, else the non-empty ones
// joined with ".". Built in *buf where it must be joined.
std::string_view redisKey(std::string_view key, Parts ns, std::string* buf) {
  if (ns.empty()) return key;
  buf->clear();
  for (std::string_view p : ns) {
    if (p.empty()) continue;
    if (!buf->empty()) buf->push_back('.');
    buf->append(p);
  }
  if (!key.empty()) {
    if (!buf->empty()) buf->push_back('.');
    buf->append(key);
  }
  return *buf;
}

// The same in a buffer of the calling thread, valid until its next use.
std::string_view redisKey(std::string_view key, Parts ns) {
  thread_local std::string buf;
  return redisKey(key, ns, &buf);
}

Error sysError(int err) { return Error::New(platform::SysErrorText(err)); }

// The server closed the connection: one value, so that a dial can tell it
// from the other failures.
const Error& errPeerClosed() {
  static const Error err = Error::New("Server closed the connection");
  return err;
}

// The text an "ECHO" check with number n carries, in buf.
std::string_view markText(uint64_t n, char (&buf)[32]) {
  std::memcpy(buf, "tw-", 3);
  auto r = std::to_chars(buf + 3, buf + sizeof buf, n);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// What a dial's exchange waits with: its deadline and the error it gives
// past it, and the store's eventfd and closing flag, so that Close ends a
// wait on a server that never answers.
struct DialWait {
  std::chrono::steady_clock::time_point deadline;
  const Error* late;
  int wake;
  const std::atomic<bool>* closing;
};

// Waits until fd is ready for events. *w.late when the deadline passed
// first, ErrClosed when the store closes.
Error waitReady(int fd, short events, const DialWait& w) {
  for (;;) {
    if (w.closing->load()) return ErrClosed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return *w.late;
    const int timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    pollfd p[2] = {{fd, events, 0}, {w.wake, POLLIN, 0}};
    int rc = ::poll(p, 2, timeout);
    if (rc < 0 && errno != EINTR) return Error();  // let the I/O call report it
    if (rc > 0 && p[1].revents) {
      // A wake-up: Close, or a call queued meanwhile (the loop takes it
      // after the dial).
      uint64_t v;
      (void)!::read(w.wake, &v, sizeof v);
    }
    if (rc > 0 && p[0].revents) return Error();
  }
}

}  // namespace

// One connection, owned by the store's thread: the context owns the socket
// and the reply reader; the framer checks the bytes before the reader gets
// them.
struct Redis::Conn {
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Free> ctx;
  int fd = -1;
  redis::ReplyFramer framer;
};

// Where a blocking call waits for its reply; on the caller's stack.
struct Redis::Waiter {
  platform::Mutex mu;
  std::condition_variable cv;  // waits on mu
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Reply reply GUARDED_BY(mu);
};

namespace {

// Writes all of data to fd, within the deadline when there is one.
Error sendAll(int fd, std::string_view data, const DialWait& w) {
  while (!data.empty()) {
    if (Error err = waitReady(fd, POLLOUT, w)) return err;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return sysError(errno);
    }
  }
  return Error();
}

// Hands bytes read from the server to the reply reader, once the framer
// has found them within its bounds.
Error feed(redis::ReplyFramer& framer, redisReader* reader, const char* data, size_t n) {
  if (Error err = framer.Feed(std::string_view(data, n))) return err;
  if (redisReaderFeed(reader, data, n) != REDIS_OK)
    return Error::New(reader->errstr[0] ? reader->errstr : "redis: protocol error");
  return Error();
}

// Reads what has arrived on fd (at least one byte) into the reply reader.
Error receive(int fd, redis::ReplyFramer& framer, redisReader* reader, const DialWait& w) {
  char buf[4096];
  for (;;) {
    if (Error err = waitReady(fd, POLLIN, w)) return err;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return feed(framer, reader, buf, static_cast<size_t>(n));
    if (n == 0) return errPeerClosed();
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return sysError(errno);
  }
}

// The next complete reply in the reader, or null when more bytes are needed.
Error nextReply(redisReader* reader, redisReply** out) {
  void* r = nullptr;
  if (redisReaderGetReply(reader, &r) != REDIS_OK)
    return Error::New(reader->errstr[0] ? reader->errstr : "redis: protocol error");
  *out = static_cast<redisReply*>(r);
  return Error();
}

// One command and its reply on a connection being dialled.
Error dialExchange(redisContext* ctx, redis::ReplyFramer& framer, std::string_view cmd, const DialWait& w,
                   redisReply** out) {
  Error err = sendAll(ctx->fd, cmd, w);
  *out = nullptr;
  while (!err) {
    err = nextReply(ctx->reader, out);
    if (err || *out) break;
    err = receive(ctx->fd, framer, ctx->reader, w);
  }
  return err;
}

bool isOk(const redisReply* r) {
  return r->type == REDIS_REPLY_STATUS && std::string_view(r->str, r->len) == "OK";
}

}  // namespace

Redis::Redis(std::string host, int port, std::string pass)
    : host_(std::move(host)), port_(port), pass_(std::move(pass)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    ::close(wake_);
    throw;
  }
}

Redis::~Redis() {
  (void)Close();
  thread_.join();
  ::close(wake_);
}

Error Redis::stallError() const {
  return Error::New("redis " + addr() + ": no reply for " + std::to_string(kStallBound.count()) +
                    "s: connection dropped");
}

std::string Redis::addr() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

Error Redis::dial(bool timed, std::unique_ptr<Conn>* out) {
  timeval tv{kConnectTimeoutSeconds, 0};
  auto c = std::make_unique<Conn>();
  c->ctx.reset(redisConnectWithTimeout(host_.c_str(), port_, tv));
  if (!c->ctx) return Error::New("redis: cannot allocate a connection");
  if (c->ctx->err) return Error::New(c->ctx->errstr[0] ? c->ctx->errstr : "redis: connection failed");
  c->fd = c->ctx->fd;
  // The connect timeout must not stay on as a read or write timeout.
  timeval none{0, 0};
  if (redisSetTimeout(c->ctx.get(), none) != REDIS_OK) return Error::New(c->ctx->errstr);
  if (Error e = enableKeepAlive(c->fd)) return e;
  // At start an exchange has the start-up deadline; later the stall bound.
  const Error stalled = stallError();
  const DialWait wait{Clock::now() + (timed ? kStartDeadline : kStallBound), timed ? &ErrStartDeadline : &stalled,
                      wake_, &closing_};
  // At start the error names the address: it ends the service's start.
  auto named = [&](const Error& err) {
    return err == ErrStartDeadline ? Error::New("redis " + addr() + ": " + err.message()) : err;
  };
  if (!pass_.empty()) {
    redisReply* raw = nullptr;
    if (Error err = dialExchange(c->ctx.get(), c->framer, encode({"AUTH", pass_}), wait, &raw)) return named(err);
    Reply r(raw);
    if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  }
  if (mark_ == Mark::kUnknown) {
    // Does the server take "ECHO"? A proxy that does not may close the
    // connection on it (nutcracker does): then a new one, with "PING".
    char buf[32];
    const std::string_view text = markText(++marks_, buf);
    redisReply* raw = nullptr;
    Error err = dialExchange(c->ctx.get(), c->framer, encode({"ECHO", text}), wait, &raw);
    if (err == errPeerClosed()) {
      mark_ = Mark::kPing;
      return dial(timed, out);
    }
    if (err) return named(err);
    Reply r(raw);
    if (r->type == REDIS_REPLY_STRING && std::string_view(r->str, r->len) == text) {
      mark_ = Mark::kEcho;
    } else if (r->type == REDIS_REPLY_ERROR) {
      mark_ = Mark::kPing;
    } else {
      return Error::New("redis: unexpected reply to ECHO");
    }
  }
  *out = std::move(c);
  return Error();
}

void Redis::appendMark(std::string* out, std::deque<Call>* inflight) {
  Call m;
  m.op = Op::kMark;
  if (mark_ == Mark::kEcho) {
    m.mark = ++marks_;
    char buf[32];
    const std::string_view args[] = {"ECHO", markText(m.mark, buf)};
    appendCommand(out, args);
  } else {
    const std::string_view args[] = {"PING"};
    appendCommand(out, args);
  }
  inflight->push_back(std::move(m));
}

namespace {

// What a reply says to the store call that sent its command.
Error readGet(const redisReply* r, std::string* value) {
  switch (r->type) {
    case REDIS_REPLY_NIL:
      return ErrNotFound;
    case REDIS_REPLY_STRING:
      value->assign(r->str, r->len);
      return Error();
    case REDIS_REPLY_ERROR:
      return Error::New(std::string(r->str, r->len));
    default:
      return Error::New("redis: reply to GET is not a byte string");
  }
}

Error readSet(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  if (!isOk(r)) return Error::New("redis: reply to SET is not OK");
  return Error();
}

Error readCreate(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_NIL:
      return ErrExists;
    case REDIS_REPLY_ERROR:
      return Error::New(std::string(r->str, r->len));
    default:
      if (isOk(r)) return Error();
      return Error::New("redis: unexpected reply to SET NX");
  }
}

}  // namespace

const char* Redis::misfit(Op op, const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return nullptr;
  switch (op) {
    case Op::kGet:
      return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_NIL ? nullptr
                                                                          : "reply to GET is not a byte string";
    case Op::kSet:
      return isOk(r) ? nullptr : "reply to SET is not OK";
    case Op::kCreate:
      return isOk(r) || r->type == REDIS_REPLY_NIL ? nullptr : "unexpected reply to SET NX";
    case Op::kDelete:
      return r->type == REDIS_REPLY_INTEGER ? nullptr : "reply to DEL is not a number";
    case Op::kList:  // the listings read any reply that is not an array as nothing found or an error
    case Op::kMark:
      return nullptr;
  }
  return nullptr;
}

bool Redis::markCame(const Call& m, const redisReply* r) const {
  if (mark_ == Mark::kPing) return r->type == REDIS_REPLY_STATUS && std::string_view(r->str, r->len) == "PONG";
  char buf[32];
  return r->type == REDIS_REPLY_STRING && std::string_view(r->str, r->len) == markText(m.mark, buf);
}

void Redis::answer(Call& call, Error err, Reply reply) {
  if (call.waiter) {
    Waiter& w = *call.waiter;
    // Notified under the lock: the waiter's frame may go as soon as it sees
    // done.
    platform::MutexLock lock(w.mu);
    w.err = std::move(err);
    w.reply = std::move(reply);
    w.done = true;
    w.cv.notify_one();
    return;
  }
  if (!err) {
    switch (call.op) {
      case Op::kGet:
        err = readGet(reply.get(), call.value);
        break;
      case Op::kSet:
        err = readSet(reply.get());
        break;
      case Op::kCreate:
        err = readCreate(reply.get());
        break;
      case Op::kDelete:
      case Op::kList:
      case Op::kMark:
        break;
    }
  }
  Done done = std::move(call.done);
  done(std::move(err));
}

void Redis::submit(std::span<const std::string_view> args, Call call) {
  bool wake = false, taken = false;
  {
    platform::MutexLock lk(mu_);
    if (!closed_) {
      appendCommand(&queuedBytes_, args);
      queued_.push_back(std::move(call));
      wake = sleeping_;
      sleeping_ = false;
      taken = true;
    }
  }
  if (!taken) {  // the store is closed
    answer(call, errClosed(), nullptr);
    return;
  }
  if (wake) {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

Error Redis::exchange(std::span<const std::string_view> args, Op op, Reply* reply,
                      const Clock::time_point* deadline) {
  Waiter w;
  Call call;
  call.op = op;
  call.waiter = &w;
  if (deadline) call.deadline = *deadline;
  submit(args, std::move(call));
  platform::UniqueLock lock(w.mu);
  w.cv.wait(lock.native(), [&]() REQUIRES(w.mu) { return w.done; });
  if (w.err) return w.err;
  *reply = std::move(w.reply);
  return Error();
}

void Redis::loop() {
  pthread_setname_np(pthread_self(), "tw-redis");
  std::unique_ptr<Conn> conn;
  bool connectedBefore = false;  // a later connection is a reconnect
  // A dial that made a connection: counted as a reconnect after the first.
  auto made = [&connectedBefore](const std::unique_ptr<Conn>& c) {
    if (!c) return;
    if (connectedBefore) platform::metrics::StoreReconnected();
    connectedBefore = true;
  };
  std::deque<Call> inflight;  // written (or being written), oldest first, each batch ending in its check
  size_t held = 0;            // of them, the first ones, whose replies wait for their batch's check
  size_t timed = 0;           // of them, calls with a deadline
  std::string out;            // bytes of inflight's commands not yet sent, from outAt
  size_t outAt = 0;
  std::string taken;
  std::vector<Call> batch;
  std::vector<char> buf(kReadChunk);
  // The last byte read from the connection, or the moment it got calls in
  // flight after none: the stall bound counts from here. Writing does not
  // count: a server that takes commands and answers none has stopped too.
  Clock::time_point progress = Clock::now();

  auto failAll = [](auto& calls, const Error& err) {
    for (Call& c : calls)
      if (c.op != Op::kMark) answer(c, err, nullptr);
    calls.clear();
  };
  // Fails every call on the connection and drops it; the calls queued after
  // them go out on a new one.
  auto breakConn = [&](const Error& err) {
    conn.reset();
    connId_ = nullptr;
    out.clear();
    outAt = 0;
    timed = 0;
    held = 0;
    std::deque<Call> failed;
    failed.swap(inflight);
    failAll(failed, err);
  };
  for (;;) {
    bool closed, wantConnect;
    taken.clear();
    {
      platform::MutexLock lk(mu_);
      sleeping_ = false;
      closed = closed_;
      wantConnect = connectWanted_;
      connectWanted_ = false;
      taken.swap(queuedBytes_);
      batch.swap(queued_);
    }
    if (closed) {
      breakConn(errClosed());
      failAll(batch, errClosed());
      platform::MutexLock lk(mu_);
      // What is queued from now on is answered by submit.
      failAll(queued_, errClosed());
      queuedBytes_.clear();
      connectErr_ = errClosed();
      connectDone_ = true;
      connected_.notify_all();
      return;
    }
    if (wantConnect) {
      if (conn) breakConn(Error::New("redis: connection replaced"));
      Error err = dial(!started_, &conn);
      made(conn);
      connId_ = conn.get();
      platform::MutexLock lk(mu_);
      connectErr_ = err;
      connectDone_ = true;
      connected_.notify_all();
    }
    if (!batch.empty()) {
      if (!conn) {
        // One new connection for the whole batch; its failure is theirs.
        if (Error err = dial(!started_, &conn)) {
          conn.reset();
          failAll(batch, err);
        }
        made(conn);
        connId_ = conn.get();
      }
      if (conn) {
        if (outAt == out.size()) {
          out.swap(taken);
          outAt = 0;
        } else {
          out.append(taken);
        }
        if (inflight.empty()) progress = Clock::now();
        for (Call& c : batch) {
          if (c.deadline != Clock::time_point::max()) ++timed;
          inflight.push_back(std::move(c));
        }
        appendMark(&out, &inflight);
      }
      batch.clear();
    }
    if (conn && outAt < out.size()) {
      ssize_t n = ::send(conn->fd, out.data() + outAt, out.size() - outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outAt += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        breakConn(sysError(errno));
        continue;
      }
      if (outAt == out.size()) {
        out.clear();
        outAt = 0;
      }
    }

    // Waits for replies, room to write, or new calls (the eventfd); a call
    // with a deadline bounds the wait, and so does the stall bound of the
    // calls in flight (a start-up call's deadline stands in for it).
    int timeout = -1;
    Clock::time_point earliest = Clock::time_point::max();
    if (timed) {
      for (const Call& c : inflight) earliest = std::min(earliest, c.deadline);
    } else if (conn && !inflight.empty()) {
      earliest = progress + kStallBound;
    }
    if (earliest != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
    }
    {
      platform::MutexLock lk(mu_);
      if (queued_.empty() && !closed_ && !connectWanted_)
        sleeping_ = true;
      else
        timeout = 0;
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {conn ? conn->fd : -1, POLLIN, 0}};
    if (outAt < out.size()) fds[1].events |= POLLOUT;
    int rc = ::poll(fds, conn ? 2 : 1, timeout);
    if (rc < 0 && errno != EINTR) {
      if (conn) breakConn(sysError(errno));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    if (conn && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(conn->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      Error err;
      if (n > 0) {
        progress = Clock::now();
        redisReader* reader = conn->ctx->reader;
        err = feed(conn->framer, reader, buf.data(), static_cast<size_t>(n));
        while (!err) {
          redisReply* r = nullptr;
          err = nextReply(reader, &r);
          if (!r) break;
          Reply reply(r);
          if (held == inflight.size()) {
            err = Error::New("redis: reply without a command");
            break;
          }
          Call& c = inflight[held];
          if (c.op != Op::kMark) {
            if (const char* why = misfit(c.op, reply.get())) {
              err = Error::New(std::string("redis: connection dropped: ") + why);
              break;
            }
            c.reply = std::move(reply);
            ++held;
            continue;
          }
          // The batch's check: its calls are answered now, or none is.
          bool allErrors = true;
          for (size_t i = 0; i < held; ++i) allErrors = allErrors && inflight[i].reply->type == REDIS_REPLY_ERROR;
          if (!markCame(c, reply.get()) && !(reply->type == REDIS_REPLY_ERROR && allErrors)) {
            err = Error::New("redis: connection dropped: replies out of step with their commands");
            break;
          }
          for (size_t i = 0; i <= held; ++i) {
            Call done = std::move(inflight.front());
            inflight.pop_front();
            if (done.deadline != Clock::time_point::max()) --timed;
            if (done.op != Op::kMark) answer(done, Error(), std::move(done.reply));
          }
          held = 0;
        }
      } else if (n == 0) {
        err = errPeerClosed();
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        err = sysError(errno);
      }
      if (err) {
        breakConn(err);
        continue;
      }
    }
    if (conn && timed && Clock::now() >= earliest) {
      breakConn(ErrStartDeadline);
    } else if (conn && !inflight.empty() && Clock::now() >= progress + kStallBound) {
      breakConn(stallError());
    }
  }
}

Error Redis::Connect() {
  platform::UniqueLock lk(mu_);
  if (closed_) return errClosed();
  connectWanted_ = true;
  connectDone_ = false;
  const bool wake = sleeping_;
  sleeping_ = false;
  if (wake) {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  connected_.wait(lk.native(), [&]() REQUIRES(mu_) { return connectDone_; });
  return connectErr_;
}

Error Redis::Close() {
  platform::MutexLock lk(mu_);
  if (closed_) return Error();
  closed_ = true;
  closing_ = true;
  // Woken whether it sleeps or not: a dial's exchange waits on the eventfd
  // too.
  sleeping_ = false;
  const uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return Error();
}

Error Redis::Get(std::string_view key, Parts ns, std::string* value) {
  Reply r;
  if (Error e = exchange({"GET", redisKey(key, ns)}, Op::kGet, &r)) return e;
  return readGet(r.get(), value);
}

Error Redis::Set(std::string_view key, Value value, Parts ns) {
  Reply r;
  if (Error e = exchange({"SET", redisKey(key, ns), value.value_or(std::string_view())}, Op::kSet, &r)) return e;
  return readSet(r.get());
}

Error Redis::Create(std::string_view key, std::string_view value, Parts ns) {
  Reply r;
  if (Error e = exchange({"SET", redisKey(key, ns), value, "NX"}, Op::kCreate, &r)) return e;
  return readCreate(r.get());
}

void Redis::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) {
  Call call;
  call.op = Op::kGet;
  call.value = value;
  call.done = std::move(done);
  submit({"GET", redisKey(key, ns)}, std::move(call));
}

void Redis::SetAsync(std::string_view key, Value value, Parts ns, Done done) {
  Call call;
  call.op = Op::kSet;
  call.done = std::move(done);
  submit({"SET", redisKey(key, ns), value.value_or(std::string_view())}, std::move(call));
}

void Redis::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  Call call;
  call.op = Op::kCreate;
  call.done = std::move(done);
  submit({"SET", redisKey(key, ns), value, "NX"}, std::move(call));
}

Error Redis::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  // The bounds are placed in the namespace the same way as keys are.
  Limits lim = resolveLimits(limits);
  std::string lower(redisKey(lim.lower, ns));
  std::string upper(redisKey(lim.upper, ns));
  // The first List is the service's start-up pass: it gets the start-up
  // deadline, and ends the start-up window either way.
  const bool first = !started_;
  Clock::time_point deadline = Clock::now() + kStartDeadline;
  Reply r;
  Error err = exchange({"KEYS", "*"}, Op::kList, &r, first ? &deadline : nullptr);
  if (first) started_ = true;
  if (err) return err;
  if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  if (r->type != REDIS_REPLY_ARRAY) return ErrNotFound;
  std::vector<std::string> found;
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* el = r->element[i];
    if (!el || el->type != REDIS_REPLY_STRING) return Error::New("redis: a key in the reply to KEYS is not a byte string");
    std::string_view key(el->str, el->len);
    if (lower <= key && key <= upper) found.emplace_back(key);
  }
  keys->insert(keys->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return Error();
}

Error Redis::Delete(std::string_view key, Parts ns) {
  Reply r;
  if (Error e = exchange({"DEL", redisKey(key, ns)}, Op::kDelete, &r)) return e;
  // The count of keys removed: none removed is no error either.
  if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  return Error();
}

Error Redis::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  pageSize = std::max<size_t>(pageSize, 1);
  const std::string count = std::to_string(pageSize);
  std::string cursor = "0";
  std::vector<Record> out;
  do {
    Reply r;
    if (Error e = exchange({"SCAN", cursor, "COUNT", count}, Op::kList, &r)) return e;
    if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY)
      return Error::New("redis: unexpected reply to SCAN");
    cursor.assign(r->element[0]->str, r->element[0]->len);
    const redisReply* keys = r->element[1];
    if (keys->elements == 0) continue;
    std::vector<std::string_view> args{"MGET"};
    for (size_t i = 0; i < keys->elements; ++i) {
      const redisReply* k = keys->element[i];
      if (k->type != REDIS_REPLY_STRING) return Error::New("redis: a key in the reply to SCAN is not a byte string");
      args.emplace_back(k->str, k->len);
    }
    Reply values;
    if (Error e = exchange(args, Op::kList, &values)) return e;
    if (values->type == REDIS_REPLY_ERROR) return Error::New(std::string(values->str, values->len));
    if (values->type != REDIS_REPLY_ARRAY || values->elements != keys->elements)
      return Error::New("redis: unexpected reply to MGET");
    // COUNT is only a hint: a batch may be longer than a page.
    out.clear();
    for (size_t i = 0; i < values->elements; ++i) {
      const redisReply* v = values->element[i];
      if (v->type != REDIS_REPLY_STRING) continue;  // gone, or not a string
      Record rec;
      splitComposite(args[i + 1], '.', &rec);
      if (!rec.ns.starts_with(under)) continue;
      rec.value.assign(v->str, v->len);
      out.push_back(std::move(rec));
      if (out.size() < pageSize) continue;
      if (Error err = page(out)) return err;
      out.clear();
    }
    if (!out.empty()) {
      if (Error err = page(out)) return err;
    }
  } while (cursor != "0");
  return Error();
}

std::string Redis::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "{0x%jx}", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(connId_.load())));
  return buf;
}

Error newRedis(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<Redis>* db) {
  db->reset();
  std::string host;
  int port = 0;
  if (Error e = splitHostPort(addr, &host, &port)) return e;
  auto r = std::make_unique<Redis>(std::move(host), port, pass);
  if (Error e = r->Connect()) return e;
  *db = std::move(r);
  return Error();
}

Error NewRedis(const std::string& addr, const std::string& user, const std::string& pass, std::unique_ptr<DB>* db) {
  std::unique_ptr<Redis> r;
  Error e = newRedis(addr, user, pass, &r);
  *db = std::move(r);
  return e;
}

}  // namespace storage::redis
