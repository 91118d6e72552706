#include "storage/redis.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/kinds.h"

namespace storage {

namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr int kKeepAliveSeconds = 5 * 60;

// Splits "host:port" (the host may be a bracketed IPv6 literal). An empty
// host means this machine.
Error splitHostPort(const std::string& addr, std::string* host, int* port) {
  auto bad = [&](const char* why) { return Error::New("address " + addr + ": " + why); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string h = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return bad("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return bad("too many colons in address");
  } else if (h.find_first_of("[]") != std::string::npos) {
    return bad("unexpected bracket in address");
  }
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return bad("invalid port");
  int n = std::stoi(p);
  if (n > 65535) return bad("invalid port");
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

// Writing to a connection the peer has reset raises SIGPIPE, which would end
// the process. While an exchange runs, SIGPIPE is blocked in the calling
// thread, and one raised by the exchange is taken off again, so the write
// fails with EPIPE instead. Other threads and the process's own handling of
// the signal are untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe, pending;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// Runs one command on c (binary-safe arguments); null on an I/O failure.
redisReply* command(redisContext* c, int argc, const char** argv, const size_t* lens) {
  SigpipeGuard guard;
  return static_cast<redisReply*>(redisCommandArgv(c, argc, argv, lens));
}

// The text of a failed exchange: the context's own description of the fault.
Error ioError(const redisContext* c) {
  if (c && c->err && c->errstr[0]) return Error::New(c->errstr);
  return Error::New("redis: connection failed");
}

const Error& errClosed() {
  static const Error e = Error::New("redis: use of closed connection");
  return e;
}

std::string redisKey(std::string_view key, Parts ns) {
  std::vector<std::string_view> parts(ns.begin(), ns.end());
  parts.push_back(key);
  return resolveNamespace(parts);
}

}  // namespace

Redis::~Redis() = default;

Error Redis::dial() {
  client_.reset();
  timeval tv{kConnectTimeoutSeconds, 0};
  Context c(redisConnectWithTimeout(host_.c_str(), port_, tv));
  if (!c) return Error::New("redis: cannot allocate a connection");
  if (c->err) return ioError(c.get());
  // The connect timeout must not stay on as a read or write timeout.
  timeval none{0, 0};
  if (redisSetTimeout(c.get(), none) != REDIS_OK) return ioError(c.get());
  if (Error e = enableKeepAlive(c->fd)) return e;
  if (!pass_.empty()) {
    const char* argv[] = {"AUTH", pass_.data()};
    size_t lens[] = {4, pass_.size()};
    Reply r(command(c.get(), 2, argv, lens));
    if (!r) return ioError(c.get());
    if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  }
  client_ = std::move(c);
  return Error();
}

Error Redis::Connect() {
  std::lock_guard lock(mu_);
  if (closed_) return errClosed();
  return dial();
}

Error Redis::exchange(const std::vector<std::string_view>& args, Reply* reply) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  std::lock_guard lock(mu_);
  if (closed_) return errClosed();
  if (!client_) {
    if (Error e = dial()) return e;
  }
  reply->reset(command(client_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!*reply) {
    // The context is unusable after an I/O fault; the next call dials anew.
    Error e = ioError(client_.get());
    client_.reset();
    return e;
  }
  return Error();
}

Error Redis::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  client_.reset();
  return Error();
}

Error Redis::Get(std::string_view key, Parts ns, std::string* value) {
  std::string k = redisKey(key, ns);
  Reply r;
  if (Error e = exchange({"GET", k}, &r)) return e;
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
  std::string k = redisKey(key, ns);
  Reply r;
  if (Error e = exchange({"SET", k, value.value_or(std::string_view())}, &r)) return e;
  if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  return Error();
}

Error Redis::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  // The bounds are placed in the namespace the same way as keys are.
  Limits lim = resolveLimits(limits);
  std::string lower = redisKey(lim.lower, ns);
  std::string upper = redisKey(lim.upper, ns);
  Reply r;
  if (Error e = exchange({"KEYS", "*"}, &r)) return e;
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
  std::lock_guard lock(mu_);
  char buf[32];
  std::snprintf(buf, sizeof buf, "{0x%jx}", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(client_.get())));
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
