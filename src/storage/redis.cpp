#include "storage/redis.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "storage/kinds.h"

namespace storage {

namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr auto kStartDeadline = std::chrono::seconds(10);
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
    return Error::New(std::string("setsockopt: ") + std::strerror(errno));
  return Error();
}

// One command in the protocol's request form: an array of bulk strings.
std::string encode(std::initializer_list<std::string_view> args) {
  size_t n = 16;
  for (std::string_view a : args) n += a.size() + 16;
  std::string out;
  out.reserve(n);
  out.push_back('*');
  out.append(std::to_string(args.size())).append("\r\n");
  for (std::string_view a : args) {
    out.push_back('$');
    out.append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
  }
  return out;
}

// Every call after Close: the stores' one closed error.
const Error& errClosed() { return ErrClosed; }

std::string redisKey(std::string_view key, Parts ns) {
  std::vector<std::string_view> parts(ns.begin(), ns.end());
  parts.push_back(key);
  return resolveNamespace(parts);
}

Error sysError(int err) { return Error::New(std::strerror(err)); }

// Waits until fd is ready for events; without a deadline it only returns
// once it is. False when the deadline passed first.
bool waitReady(int fd, short events, const std::chrono::steady_clock::time_point* deadline) {
  if (!deadline) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the I/O call report it
  }
}

}  // namespace

// One connection: the context owns the socket; its reply reader is used by
// the connection's reader thread only. inflight holds the calls whose
// commands were written, oldest first: the replies answer them in this
// order.
struct Redis::Conn {
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Free> ctx;
  int fd = -1;
  // Guarded by Redis::mu_:
  std::deque<Call*> inflight;
  std::condition_variable work;  // the reader waits here while nothing is in flight
  bool broken = false;
};

// One call waiting for its reply. It lives on the caller's stack; the other
// threads touch it only under Redis::mu_.
struct Redis::Call {
  std::string cmd;
  const Clock::time_point* deadline = nullptr;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Reply reply;
};

namespace {

// Writes all of data to fd (with a deadline: only while it lasts).
Error sendAll(int fd, std::string_view data, const std::chrono::steady_clock::time_point* deadline) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, deadline)) return ErrStartDeadline;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return sysError(errno);
    }
  }
  return Error();
}

// Reads what has arrived on fd (at least one byte) into the reply reader.
Error receive(int fd, redisReader* reader, const std::chrono::steady_clock::time_point* deadline) {
  char buf[kReadChunk];
  for (;;) {
    if (!waitReady(fd, POLLIN, deadline)) return ErrStartDeadline;
    ssize_t n = ::recv(fd, buf, sizeof buf, deadline ? MSG_DONTWAIT : 0);
    if (n > 0) {
      if (redisReaderFeed(reader, buf, static_cast<size_t>(n)) != REDIS_OK)
        return Error::New(reader->errstr[0] ? reader->errstr : "redis: protocol error");
      return Error();
    }
    if (n == 0) return Error::New("Server closed the connection");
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

}  // namespace

Redis::Redis(std::string host, int port, std::string pass)
    : host_(std::move(host)), port_(port), pass_(std::move(pass)) {}

Redis::~Redis() {
  (void)Close();
  // Close dropped the connection: its reader sees the end and returns.
  std::vector<Reader> all;
  {
    platform::MutexLock lk(mu_);
    all.swap(readers_);
  }
  for (Reader& r : all) r.thread.join();
}

std::string Redis::addr() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

Error Redis::dial(bool timed, std::shared_ptr<Conn>* out) {
  timeval tv{kConnectTimeoutSeconds, 0};
  auto c = std::make_shared<Conn>();
  c->ctx.reset(redisConnectWithTimeout(host_.c_str(), port_, tv));
  if (!c->ctx) return Error::New("redis: cannot allocate a connection");
  if (c->ctx->err) return Error::New(c->ctx->errstr[0] ? c->ctx->errstr : "redis: connection failed");
  c->fd = c->ctx->fd;
  // The connect timeout must not stay on as a read or write timeout.
  timeval none{0, 0};
  if (redisSetTimeout(c->ctx.get(), none) != REDIS_OK) return Error::New(c->ctx->errstr);
  if (Error e = enableKeepAlive(c->fd)) return e;
  if (!pass_.empty()) {
    const Clock::time_point until = Clock::now() + kStartDeadline;
    const Clock::time_point* deadline = timed ? &until : nullptr;
    Error err = sendAll(c->fd, encode({"AUTH", pass_}), deadline);
    redisReply* raw = nullptr;
    while (!err) {
      err = nextReply(c->ctx->reader, &raw);
      if (err || raw) break;
      err = receive(c->fd, c->ctx->reader, deadline);
    }
    // At start the error names the address: it ends the service's start.
    if (err == ErrStartDeadline) return Error::New("redis " + addr() + ": " + err.message());
    if (err) return err;
    Reply r(raw);
    if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  }
  *out = std::move(c);
  return Error();
}

Error Redis::Connect() {
  platform::UniqueLock lk(mu_);
  if (closed_) return errClosed();
  // Waits for a dial or write in progress, so the new connection replaces a
  // settled one.
  while (writing_) writerFree_.wait(lk.native());
  const bool timed = !started_;
  writing_ = true;
  lk.unlock();
  std::shared_ptr<Conn> fresh;
  Error err = dial(timed, &fresh);
  lk.lock();
  writing_ = false;
  if (!err && closed_) err = errClosed();
  if (!err) {
    if (conn_) breakConn(conn_, Error::New("redis: connection replaced"));
    install(std::move(fresh));
  }
  handOff();
  return err;
}

void Redis::install(std::shared_ptr<Conn> c) {
  conn_ = c;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  readers_.push_back({std::thread([this, c, finished] {
                        readLoop(c);
                        *finished = true;
                      }),
                      finished});
}

void Redis::joinFinished() {
  std::vector<std::thread> done;
  {
    platform::MutexLock lk(mu_);
    for (auto it = readers_.begin(); it != readers_.end();) {
      if (*it->finished) {
        done.push_back(std::move(it->thread));
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : done) t.join();
}

void Redis::breakConn(const std::shared_ptr<Conn>& c, const Error& err) {
  if (c->broken) return;
  c->broken = true;
  // Wakes a thread blocked in this connection's send or recv; the socket
  // itself is closed when the last turn holding c lets go of it.
  ::shutdown(c->fd, SHUT_RDWR);
  for (Call* call : c->inflight) {
    call->err = err;
    call->done = true;
    call->cv.notify_one();
  }
  c->inflight.clear();
  c->work.notify_one();
  if (conn_ == c) conn_.reset();
}

void Redis::handOff() {
  if (!writing_ && !pending_.empty()) pending_.front()->cv.notify_one();
  if (!writing_) writerFree_.notify_all();
}

void Redis::writeTurn(const Call* self) {
  writing_ = true;
  // The writer goes on with what queued up while it wrote, until the queue
  // is empty or its own reply has come: no hand-over between batches.
  while (!pending_.empty() && !self->done) {
    std::vector<Call*> batch;
    batch.swap(pending_);
    std::shared_ptr<Conn> c = conn_;
    if (!c) {
      // One new connection for the whole batch; its failure is theirs.
      const bool timed = !started_;
      mu_.unlock();
      joinFinished();
      Error err = dial(timed, &c);
      mu_.lock();
      if (!err && closed_) err = errClosed();
      if (err) {
        for (Call* call : batch) {
          call->err = err;
          call->done = true;
          call->cv.notify_one();
        }
        break;
      }
      install(c);
    }
    // The writer takes the batch's bytes and deadline as its own: once the
    // lock is let go, a call may be failed (its connection broken by the
    // reader, or Close) and return, ending its Call, while they still go out.
    std::optional<Clock::time_point> deadline;
    std::string out;
    if (batch.size() == 1) {
      out = std::move(batch[0]->cmd);
    } else {
      size_t n = 0;
      for (Call* call : batch) n += call->cmd.size();
      out.reserve(n);
      for (Call* call : batch) out.append(call->cmd);
    }
    const bool wasIdle = c->inflight.empty();
    for (Call* call : batch) {
      c->inflight.push_back(call);
      if (call->deadline) deadline = *call->deadline;
    }
    if (wasIdle) c->work.notify_one();
    batch.clear();
    mu_.unlock();
    Error err = sendAll(c->fd, out, deadline ? &*deadline : nullptr);
    mu_.lock();
    if (err) breakConn(c, err);
  }
  writing_ = false;
  handOff();
}

void Redis::readLoop(const std::shared_ptr<Conn>& c) {
  redisReader* reader = c->ctx->reader;
  std::vector<Reply> replies;
  platform::UniqueLock lk(mu_);
  for (;;) {
    c->work.wait(lk.native(), [&] { return c->broken || !c->inflight.empty(); });
    if (c->broken) return;
    std::optional<Clock::time_point> deadline;
    if (c->inflight.front()->deadline) deadline = *c->inflight.front()->deadline;
    lk.unlock();
    replies.clear();
    Error err = receive(c->fd, reader, deadline ? &*deadline : nullptr);
    while (!err) {
      redisReply* r = nullptr;
      err = nextReply(reader, &r);
      if (!r) break;
      replies.emplace_back(r);
    }
    lk.lock();
    if (c->broken) return;  // its calls were answered with the failure
    for (Reply& r : replies) {
      if (c->inflight.empty()) {
        err = Error::New("redis: reply without a command");
        break;
      }
      Call* call = c->inflight.front();
      c->inflight.pop_front();
      call->reply = std::move(r);
      call->done = true;
      call->cv.notify_one();
    }
    if (err) {
      breakConn(c, err);
      return;
    }
  }
}

Error Redis::exchange(std::string cmd, Reply* reply, const Clock::time_point* deadline) {
  Call call;
  call.cmd = std::move(cmd);
  call.deadline = deadline;
  platform::UniqueLock lk(mu_);
  if (closed_) return errClosed();
  pending_.push_back(&call);
  while (!call.done) {
    if (!writing_ && !pending_.empty()) {
      writeTurn(&call);
    } else {
      call.cv.wait(lk.native());
    }
  }
  if (call.err) return call.err;
  *reply = std::move(call.reply);
  return Error();
}

Error Redis::Close() {
  platform::MutexLock lk(mu_);
  closed_ = true;
  if (conn_) breakConn(conn_, errClosed());
  for (Call* call : pending_) {
    call->err = errClosed();
    call->done = true;
    call->cv.notify_one();
  }
  pending_.clear();
  return Error();
}

Error Redis::Get(std::string_view key, Parts ns, std::string* value) {
  Reply r;
  if (Error e = exchange(encode({"GET", redisKey(key, ns)}), &r)) return e;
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

Error Redis::Set(std::string_view key, Value value, Parts ns) {
  Reply r;
  if (Error e = exchange(encode({"SET", redisKey(key, ns), value.value_or(std::string_view())}), &r)) return e;
  if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  return Error();
}

Error Redis::Create(std::string_view key, std::string_view value, Parts ns) {
  Reply r;
  if (Error e = exchange(encode({"SET", redisKey(key, ns), value, "NX"}), &r)) return e;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      return ErrExists;
    case REDIS_REPLY_STATUS:
      return Error();
    case REDIS_REPLY_ERROR:
      return Error::New(std::string(r->str, r->len));
    default:
      return Error::New("redis: unexpected reply to SET NX");
  }
}

Error Redis::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  // The bounds are placed in the namespace the same way as keys are.
  Limits lim = resolveLimits(limits);
  std::string lower = redisKey(lim.lower, ns);
  std::string upper = redisKey(lim.upper, ns);
  // The first List is the service's start-up pass: it gets the start-up
  // deadline, and ends the start-up window either way.
  bool first;
  {
    platform::MutexLock lk(mu_);
    first = !started_;
  }
  Clock::time_point deadline = Clock::now() + kStartDeadline;
  Reply r;
  Error err = exchange(encode({"KEYS", "*"}), &r, first ? &deadline : nullptr);
  if (first) {
    platform::MutexLock lk(mu_);
    started_ = true;
  }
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

std::string Redis::String() const {
  platform::MutexLock lk(mu_);
  char buf[32];
  std::snprintf(buf, sizeof buf, "{0x%jx}", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(conn_.get())));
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

}  // namespace storage
