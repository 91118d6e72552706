#include "storage/redis/redis.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <atomic>
#include <deque>
#include <algorithm>

#include "platform/metrics.h"
#include "platform/text.h"
#include "storage/pipeline/lane.h"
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

// The server closed the connection.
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

bool isOk(const redisReply* r) {
  return r->type == REDIS_REPLY_STATUS && std::string_view(r->str, r->len) == "OK";
}

}  // namespace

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

// Where a blocking call waits for its reply; on the caller's stack.
struct Redis::Waiter {
  platform::Mutex mu;
  std::condition_variable cv;  // waits on mu
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Reply reply GUARDED_BY(mu);
};

// The batch check this server takes: "ECHO" with a number, or, where the
// server (a proxy such as nutcracker) refuses "ECHO", "PING".
enum class Mark : unsigned char { kUnknown, kEcho, kPing };

// What the store's connections share: where the server is, and what the
// first of them learnt. Held by every lane, so that it outlives the store
// for a handler still to run.
struct Redis::Shared {
  std::string host;
  int port = 0;
  std::string pass;  // kept for reconnects; never shown
  std::atomic<Mark> mark{Mark::kUnknown};
  std::atomic<bool> started{false};  // the first List has run: the start-up deadlines are over
  std::atomic<const void*> connId{nullptr};  // for String
  std::atomic<int64_t> lost{0};  // connections lost or dropped, and not made again yet

  std::string addr() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
  }
  // The error of calls on a connection that made no progress within the
  // stall bound.
  Error stallError() const {
    return Error::New("redis " + addr() + ": no reply for " + std::to_string(kStallBound.count()) +
                      "s: connection dropped");
  }
};

// The protocol side of one connection (storage/pipeline/lane.h): RESP2
// through the framer's bounds and hiredis's reader, the greeting ("AUTH",
// the "ECHO" probe), the batch check and what each reply means to its call.
class Redis::Codec {
 public:
  using Call = Redis::Call;
  static constexpr auto connectTimeout = std::chrono::seconds(kConnectTimeoutSeconds);
  static constexpr auto stallBound = kStallBound;
  static constexpr bool queuedDeadlines = false;

  explicit Codec(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  Codec(Codec&&) = default;

  void Reset() {
    reader_.reset(redisReaderCreate());
    if (!reader_) throw std::bad_alloc();
    framer_ = ReplyFramer();
    step_ = Step::kStart;
  }

  Error Feed(std::string_view bytes) {
    if (Error err = framer_.Feed(bytes)) return err;
    if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) return readerError();
    return Error();
  }

  pipeline::Parsed ReadReply(Call& c, Error* err) {
    Reply r;
    if (pipeline::Parsed p = next(&r, err); p != pipeline::Parsed::kDone) return p;
    if (const char* why = misfit(c.op, r.get())) {
      *err = Error::New(std::string("redis: connection dropped: ") + why);
      return pipeline::Parsed::kFatal;
    }
    c.reply = std::move(r);
    return pipeline::Parsed::kDone;
  }

  void AppendCheck(std::string* out, Call* check) {
    if (shared_->mark.load(std::memory_order_relaxed) == Mark::kEcho) {
      check->mark = ++marks_;
      char buf[32];
      const std::string_view args[] = {"ECHO", markText(check->mark, buf)};
      appendCommand(out, args);
    } else {
      const std::string_view args[] = {"PING"};
      appendCommand(out, args);
    }
  }

  // The batch's check: its calls are answered now, or none is.
  pipeline::Parsed ReadCheck(Call& check, std::deque<Call>& inflight, size_t held, Error* err) {
    Reply r;
    if (pipeline::Parsed p = next(&r, err); p != pipeline::Parsed::kDone) return p;
    bool allErrors = true;
    for (size_t i = 0; i < held; ++i) allErrors = allErrors && inflight[i].reply->type == REDIS_REPLY_ERROR;
    if (!markCame(check, r.get()) && !(r->type == REDIS_REPLY_ERROR && allErrors)) {
      *err = Error::New("redis: connection dropped: replies out of step with their commands");
      return pipeline::Parsed::kFatal;
    }
    return pipeline::Parsed::kDone;
  }

  bool Extra(Error* err) {
    Reply r;
    Error e;
    if (next(&r, &e) == pipeline::Parsed::kMore) return false;
    *err = e ? e : Error::New("redis: reply without a command");
    return true;
  }

  void Answer(Call& call, Error err) { answer(call, std::move(err), std::move(call.reply)); }

  Error Broken(pipeline::Stand, const Error& err) { return err; }

  bool Greet(std::string* out) {
    if (step_ == Step::kStart) {
      timed_ = !shared_->started.load();
      if (!shared_->pass.empty()) {
        step_ = Step::kAuth;
        const std::string_view args[] = {"AUTH", shared_->pass};
        appendCommand(out, args);
        return true;
      }
    }
    if (step_ != Step::kEcho && step_ != Step::kDone && shared_->mark.load() == Mark::kUnknown) {
      // Does the server take "ECHO"? A proxy that does not may close the
      // connection on it (nutcracker does): then a new one, with "PING".
      step_ = Step::kEcho;
      char buf[32];
      echo_ = markText(++marks_, buf);
      const std::string_view args[] = {"ECHO", echo_};
      appendCommand(out, args);
      return true;
    }
    step_ = Step::kDone;
    return false;
  }

  pipeline::Greeting ReadGreeting(bool closed, Error* err) {
    if (closed) {
      if (step_ != Step::kEcho) return pipeline::Greeting::kMore;  // the close is the dial's failure
      mutableShared().mark = Mark::kPing;
      return pipeline::Greeting::kRedial;
    }
    Reply r;
    switch (next(&r, err)) {
      case pipeline::Parsed::kMore:
        return pipeline::Greeting::kMore;
      case pipeline::Parsed::kFatal:
        return pipeline::Greeting::kFatal;
      case pipeline::Parsed::kDone:
        break;
    }
    if (step_ == Step::kAuth) {
      if (isOk(r.get())) return pipeline::Greeting::kDone;
      *err = r->type == REDIS_REPLY_ERROR ? Error::New(std::string(r->str, r->len))
                                          : Error::New("redis: unexpected reply to AUTH");
      return pipeline::Greeting::kFatal;
    }
    if (r->type == REDIS_REPLY_STRING && std::string_view(r->str, r->len) == echo_) {
      mutableShared().mark = Mark::kEcho;
    } else if (r->type == REDIS_REPLY_ERROR) {
      mutableShared().mark = Mark::kPing;
    } else {
      *err = Error::New("redis: unexpected reply to ECHO");
      return pipeline::Greeting::kFatal;
    }
    step_ = Step::kDone;
    return pipeline::Greeting::kDone;
  }

  // At start the greeting has the start-up deadline, and its error names
  // the address: it ends the service's start. Later the stall bound.
  Clock::duration GreetingBound() const { return timed_ ? Clock::duration(kStartDeadline) : kStallBound; }
  Error GreetingLate() const {
    return timed_ ? Error::New("redis " + shared_->addr() + ": " + ErrStartDeadline.message()) : shared_->stallError();
  }
  Error Late(const Call&) const { return ErrStartDeadline; }
  Error LateQueued(const Call&) const { return ErrStartDeadline; }
  Error Stalled() const { return shared_->stallError(); }
  Error PeerClosed() const { return errPeerClosed(); }
  Error DialError(const Error& why) const { return why; }

  void Opened(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)enableKeepAlive(fd);
    mutableShared().connId = this;
  }

  // A new connection after one of the store's was lost or dropped is a
  // reconnect: each loss lets the next connection of any of them count.
  void Lost() { mutableShared().lost.fetch_add(1); }
  void Connected() {
    std::atomic<int64_t>& lost = mutableShared().lost;
    int64_t n = lost.load();
    while (n > 0 && !lost.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) platform::metrics::StoreReconnected();
  }

 private:
  struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };
  enum class Step : unsigned char { kStart, kAuth, kEcho, kDone };

  // The lanes learn the server's batch check for the store's later
  // connections; the rest of Shared is read only.
  Shared& mutableShared() const { return const_cast<Shared&>(*shared_); }

  Error readerError() const {
    return Error::New(reader_->errstr[0] ? reader_->errstr : "redis: protocol error");
  }

  // The next complete reply in the reader: kMore when more bytes are needed.
  pipeline::Parsed next(Reply* out, Error* err) {
    void* r = nullptr;
    if (redisReaderGetReply(reader_.get(), &r) != REDIS_OK) {
      *err = readerError();
      return pipeline::Parsed::kFatal;
    }
    if (!r) return pipeline::Parsed::kMore;
    out->reset(static_cast<redisReply*>(r));
    return pipeline::Parsed::kDone;
  }

  bool markCame(const Call& m, const redisReply* r) const {
    if (m.mark == 0) return r->type == REDIS_REPLY_STATUS && std::string_view(r->str, r->len) == "PONG";
    char buf[32];
    return r->type == REDIS_REPLY_STRING && std::string_view(r->str, r->len) == markText(m.mark, buf);
  }

  std::shared_ptr<const Shared> shared_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  ReplyFramer framer_;
  Step step_ = Step::kStart;
  bool timed_ = false;  // this connection's greeting is of the start-up window
  uint64_t marks_ = 0;  // the last number an "ECHO" check carried
  std::string echo_;    // the greeting's "ECHO" text
};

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
      return nullptr;
  }
  return nullptr;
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
        break;
    }
  }
  Done done = std::move(call.done);
  done(std::move(err));
}

Redis::Redis(std::string host, int port, std::string pass) : shared_(std::make_shared<Shared>()) {
  shared_->host = std::move(host);
  shared_->port = port;
  shared_->pass = std::move(pass);
}

Redis::~Redis() {
  // Every connection ends on its own loop (at once where the loop has
  // ended); the lanes may outlive the store for a handler still queued,
  // which then finds them closed.
  closed_ = true;
  eachLane([](pipeline::Lane<Codec>& lane) { lane.Shutdown(ErrClosed); }, true);
}

pipeline::Lane<Redis::Codec>* Redis::laneOn(platform::Loop& loop) {
  if (auto* r = loop.Find(this)) return static_cast<pipeline::Lane<Codec>*>(r);
  // A loop that has ended would never end a lane made on it now.
  if (loop.Ended()) return nullptr;
  auto lane = std::make_shared<pipeline::Lane<Codec>>(loop, shared_->host, std::to_string(shared_->port),
                                                      Codec(shared_));
  loop.Add(this, lane);
  platform::MutexLock lk(mu_);
  lanes_.push_back(lane);
  return lane.get();
}

void Redis::eachLane(const std::function<void(pipeline::Lane<Codec>&)>& fn, bool wait) {
  using Lane = pipeline::Lane<Codec>;
  platform::Loop& fallback = platform::Fallback();
  std::vector<std::shared_ptr<Lane>> lanes;
  std::shared_ptr<Lane> onFallback;
  {
    platform::MutexLock lk(mu_);
    for (auto& l : lanes_) (&l->loop() == &fallback ? onFallback : lanes.emplace_back()) = l;
  }
  struct Count {
    platform::Mutex mu;
    std::condition_variable cv;  // waits on mu
    size_t left GUARDED_BY(mu) = 0;
  };
  auto count = std::make_shared<Count>();
  {
    platform::MutexLock lk(count->mu);
    count->left = lanes.size() + 1;
  }
  auto one = [count] {
    platform::MutexLock lk(count->mu);
    if (--count->left == 0) count->cv.notify_all();
  };
  auto on = [](platform::Loop& loop, const std::function<void()>& task) {
    if (loop.Here()) {
      task();
    } else {
      loop.Run(task);
    }
  };
  for (auto& lane : lanes) {
    on(lane->loop(), [this, lane, fn, one, wait] {
      fn(*lane);
      if (wait) lane->loop().Remove(this);
      one();
    });
  }
  // The fallback loop may still have a call of this store queued that makes
  // its lane there: this runs after it.
  on(fallback, [this, onFallback, &fallback, fn, one, wait] {
    auto* r = static_cast<Lane*>(fallback.Find(this));
    if (!r) r = onFallback.get();
    if (r) fn(*r);
    if (wait) fallback.Remove(this);
    one();
  });
  if (!wait) return;
  platform::UniqueLock lk(count->mu);
  count->cv.wait(lk.native(), [&]() REQUIRES(count->mu) { return count->left == 0; });
}

void Redis::submit(std::span<const std::string_view> args, Call call, bool blocking) {
  if (closed_.load(std::memory_order_relaxed)) {
    answer(call, errClosed(), nullptr);
    return;
  }
  platform::Loop* here = platform::CurrentLoop();
  if (here && !blocking) {
    // On a loop: its own connection, no other thread; the command is
    // encoded straight into the queued bytes.
    if (auto* lane = laneOn(*here)) {
      lane->Submit([args](std::string* out) { appendCommand(out, args); }, std::move(call));
    } else {
      answer(call, errClosed(), nullptr);
    }
    return;
  }
  struct Handed {
    std::string cmd;
    Call call;
  };
  auto h = std::make_shared<Handed>();
  appendCommand(&h->cmd, args);
  h->call = std::move(call);
  platform::Loop& fallback = platform::Fallback();
  fallback.Run([this, h, &fallback] {
    if (closed_.load()) {
      answer(h->call, errClosed(), nullptr);
      return;
    }
    if (auto* lane = laneOn(fallback)) {
      lane->Submit([h](std::string* out) { out->append(h->cmd); }, std::move(h->call));
    } else {
      answer(h->call, errClosed(), nullptr);
    }
  });
}

Error Redis::exchange(std::span<const std::string_view> args, Op op, Reply* reply,
                      const Clock::time_point* deadline) {
  Waiter w;
  Call call;
  call.op = op;
  call.waiter = &w;
  if (deadline) call.deadline = *deadline;
  submit(args, std::move(call), true);
  platform::UniqueLock lock(w.mu);
  w.cv.wait(lock.native(), [&]() REQUIRES(w.mu) { return w.done; });
  if (w.err) return w.err;
  *reply = std::move(w.reply);
  return Error();
}

Error Redis::Connect() {
  if (closed_) return errClosed();
  Waiter w;
  platform::Loop& fallback = platform::Fallback();
  fallback.Run([this, &w, &fallback] {
    auto tell = [&w](Error err) {
      platform::MutexLock lock(w.mu);
      w.err = std::move(err);
      w.done = true;
      w.cv.notify_one();
    };
    if (closed_.load()) {
      tell(errClosed());
      return;
    }
    if (auto* lane = laneOn(fallback)) {
      lane->Reconnect(Error::New("redis: connection replaced"), tell);
    } else {
      tell(errClosed());
    }
  });
  platform::UniqueLock lock(w.mu);
  w.cv.wait(lock.native(), [&]() REQUIRES(w.mu) { return w.done; });
  return w.err;
}

Error Redis::Close() {
  if (closed_.exchange(true)) return Error();
  eachLane([](pipeline::Lane<Codec>& lane) { lane.Close(ErrClosed); }, false);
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
  const bool first = !shared_->started;
  Clock::time_point deadline = Clock::now() + kStartDeadline;
  Reply r;
  Error err = exchange({"KEYS", "*"}, Op::kList, &r, first ? &deadline : nullptr);
  if (first) shared_->started = true;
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
  std::snprintf(buf, sizeof buf, "{0x%jx}", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(shared_->connId.load())));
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
