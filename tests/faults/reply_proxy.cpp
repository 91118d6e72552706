/*
 * Sits between a client and a real server on loopback, cutting the server's byte stream into whole
 * replies so that a chosen one can be altered before it goes on. One thread accepts connections
 * and gives each its own thread, which opens a matching upstream connection and relays both ways
 * until either side closes or the proxy stops. The fault setting and the reply count are shared by
 * all connections under one mutex, while the other counters are atomics. The constructor starts
 * the accepting, and the destructor waits for every thread.
 */
#include "faults/reply_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "support/support.h"

namespace faults {

namespace {

constexpr size_t kIncomplete = std::string_view::npos;

// The whole of s must be a number: an empty string or trailing characters such as "12x" give
// false.
bool parseLong(std::string_view s, long long* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The end of the RESP reply that starts at at, or kIncomplete.
size_t respEnd(std::string_view b, size_t at) {
  // Example: in "$3\r\nabc\r\n" the line ends at 2, the body starts at 4, and 4 + 3 + 2 gives the
  // end, 9.
  size_t le = b.find("\r\n", at);
  if (at >= b.size() || le == std::string_view::npos) return kIncomplete;
  const char type = b[at];
  long long n = 0;
  if (type == '$' || type == '*') {
    if (!parseLong(b.substr(at + 1, le - at - 1), &n)) throw std::runtime_error("reply proxy: bad length");
  }
  size_t pos = le + 2;
  // A null bulk, "$-1\r\n", has no body, so its header line is the whole reply.
  if (type == '$' && n >= 0) {
    pos += static_cast<size_t>(n) + 2;
    return pos <= b.size() ? pos : kIncomplete;
  }
  // Elements are measured one after another and may be arrays themselves. An empty or null array
  // runs no round and ends after its header.
  if (type == '*') {
    for (long long i = 0; i < n; ++i) {
      pos = respEnd(b, pos);
      if (pos == kIncomplete) return kIncomplete;
    }
  }
  return pos;
}

// The end of the memcached reply at the start of b: a gets reply (its
// "VALUE" blocks and "END") or one line.
size_t memcacheEnd(std::string_view b) {
  size_t pos = 0;
  for (;;) {
    size_t le = b.find("\r\n", pos);
    if (le == std::string_view::npos) return kIncomplete;
    std::string_view line = b.substr(pos, le - pos);
    if (!line.starts_with("VALUE ")) return le + 2;  // "END", or a reply of one line
    // "VALUE <key> <flags> <bytes> [<cas>]"
    size_t k = line.find(' ', 6), f = line.find(' ', k + 1);
    // Example: "VALUE k 0 5" has its spaces at 5, 7 and 9 and no fourth one, so the size is the
    // text from 10 to the line's end, "5". When k is npos, k + 1 wraps to 0 and f finds a space
    // anyway, which is why the check below tests k too.
    size_t e = line.find(' ', f + 1);
    long long bytes = 0;
    if (k == std::string_view::npos || f == std::string_view::npos ||
        !parseLong(line.substr(f + 1, (e == std::string_view::npos ? line.size() : e) - f - 1), &bytes))
      throw std::runtime_error("reply proxy: bad VALUE line");
    // Skips the data by its stated size rather than by searching, since a value may itself contain
    // "\r\n" or "END".
    pos = le + 2 + static_cast<size_t>(bytes) + 2;
    if (pos > b.size()) return kIncomplete;
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

size_t ReplyProxy::ReplyLength(Protocol protocol, std::string_view bytes) {
  size_t end = protocol == Protocol::kRedis ? respEnd(bytes, 0) : memcacheEnd(bytes);
  return end == kIncomplete ? 0 : end;
}

ReplyProxy::ReplyProxy(Protocol protocol, int upstreamPort) : protocol_(protocol), upstreamPort_(upstreamPort) {
  // The address keeps port 0, so the system picks a free port and getsockname reads it back.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("reply proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ReplyProxy::~ReplyProxy() {
  stop_ = true;
  // The acceptor goes first because it alone adds to threads_. The list is then taken out under
  // the lock but joined without it, as a connection thread may still need mu_ in spoil to finish.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

void ReplyProxy::Set(Fault fault, int nth, int times) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  // Keeps the modulo in spoil from dividing by zero.
  nth_ = nth < 1 ? 1 : nth;
  timesLeft_ = times;
  replies_ = 0;
}

void ReplyProxy::Release() { ++released_; }

void ReplyProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    ++open_;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

std::string ReplyProxy::spoil(const std::string& reply, const std::string& prev, bool* stall) {
  Fault f = Fault::kNone;
  {
    std::lock_guard lock(mu_);
    ++replies_;
    // With nth_ at 100, the 100th and 200th replies since the last Set are picked. A negative
    // timesLeft_ is never counted down, so it sets no limit.
    if (fault_ != Fault::kNone && timesLeft_ != 0 && replies_ % nth_ == 0) {
      f = fault_;
      if (timesLeft_ > 0) --timesLeft_;
    }
  }
  if (f == Fault::kNone) return reply;
  ++faults_;
  const bool redis = protocol_ == Protocol::kRedis;
  switch (f) {
    case Fault::kDuplicate:
      return reply + reply;
    case Fault::kUnsolicited:
      // The first reply of a connection has no predecessor, so it is sent twice instead.
      return (prev.empty() ? reply : prev) + reply;
    case Fault::kWrongKind:
      if (redis) return reply[0] == '$' ? "+OK\r\n" : ":1\r\n";
      return reply.starts_with("VALUE ") || reply.starts_with("END") ? "STORED\r\n" : "END\r\n";
    case Fault::kHugeBulk:
      return "$2000000000\r\nabc";
    case Fault::kStall:
      *stall = true;
      // "+OK\r\n" is 5 bytes, so "+O" goes out now and serve keeps "K\r\n" for later.
      return reply.substr(0, reply.size() / 2);
    case Fault::kNone:
      break;
  }
  return reply;
}

void ReplyProxy::serve(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    --open_;
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in, prev, rest;  // rest: the part of a stalled reply held back
  bool stalled = false;
  long releasedSeen = released_;
  char buf[65536];
  while (!stop_) {
    // The held half must leave before any reply gathered in the meantime, or the client would see
    // the bytes out of order.
    if (stalled && released_ != releasedSeen) {
      stalled = false;
      if (!sendAll(client, rest)) break;
      rest.clear();
    }
    releasedSeen = released_;
    // Whole replies go on (unless the connection is stalled).
    bool failed = false;
    // One recv can bring several replies or a piece of one. Complete ones leave in order, and an
    // unfinished tail stays in until more bytes arrive.
    while (!stalled && !failed) {
      size_t n = ReplyLength(protocol_, in);
      if (n == 0) break;
      std::string reply = in.substr(0, n);
      in.erase(0, n);
      bool stall = false;
      std::string out = spoil(reply, prev, &stall);
      if (stall) {
        stalled = true;
        ++stalls_;
        rest = reply.substr(out.size());
      }
      // Remembers what the server really sent, not the spoiled form, so a later stale reply is a
      // genuine one.
      prev = reply;
      failed = !sendAll(client, out);
    }
    if (failed) break;
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The timeout also brings the loop back to look at stop_ and released_ while both sides are
    // quiet.
    if (::poll(p, 2, 20) <= 0) continue;
    if (p[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(server, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    if (p[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Reading continues during a stall, so the server's later replies pile up here until the
      // release.
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(server);
  ::close(client);
  --open_;
}

namespace {
int portOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
}
}  // namespace

Upstream UpstreamOf(const std::string& kind) {
  if (kind == "redis") {
    const std::string addr = testsupport::Env("TW_REDIS_ADDR");
    return {ReplyProxy::Protocol::kRedis, portOf(addr), {{"STOREPASS", testsupport::Env("TW_REDIS_PASS")}}};
  }
  std::string addrs = testsupport::Env("TW_MEMCACHE_ADDRS");
  // Without a comma, find gives npos and substr keeps the whole string, so a single address works
  // as well as a list.
  return {ReplyProxy::Protocol::kMemcache, portOf(addrs.substr(0, addrs.find(','))), {{"STOREPASS", ""}}};
}

}  // namespace faults
