// A misbehaving proxy for the network stores' fault tests: it listens on
// 127.0.0.1 in front of a real server (Redis or memcached), passes the
// client's bytes on unchanged and the server's replies on one whole reply at
// a time, and on request spoils some of those replies the way a faulty
// proxy or network might: a reply sent twice, a stale reply sent unasked, a
// reply of a kind the command never gets, a huge bulk length, or a reply
// that stops half-way.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace faults {

class ReplyProxy {
 public:
  enum class Protocol { kRedis, kMemcache };
  enum class Fault {
    kNone,
    kDuplicate,    // the reply, then the same reply again
    kUnsolicited,  // the previous reply of the connection again, then the reply
    kWrongKind,    // a reply of another kind instead (redis: "+OK" for a bulk, ":1" for the rest;
                   // memcache: "STORED" for a gets reply, "END" for the rest)
    kHugeBulk,     // redis only: "$2000000000\r\nabc" instead of the reply, then the next replies
    kStall,        // the first half of the reply, then nothing more from the server until Release
  };

  ReplyProxy(Protocol protocol, int upstreamPort);
  ~ReplyProxy();
  ReplyProxy(const ReplyProxy&) = delete;
  ReplyProxy& operator=(const ReplyProxy&) = delete;

  int port() const { return port_; }
  // From now on every nth reply (counted over all connections) gets fault,
  // at most times times (-1: no limit). kNone passes every reply on.
  void Set(Fault fault, int nth = 1, int times = -1);
  // Replies spoiled so far.
  int faults() const { return faults_; }
  // Replies stalled so far.
  int stalls() const { return stalls_; }
  // Connections accepted so far, and open now.
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  // Ends every stall: what the server sent meanwhile goes on.
  void Release();

  // The length of the first complete reply in bytes, 0 when it is not
  // complete yet.
  static size_t ReplyLength(Protocol protocol, std::string_view bytes);

 private:
  void acceptLoop();
  void serve(int client);
  // What to send for reply (the previous reply of the connection in prev);
  // *stall when the connection is to hold what follows.
  std::string spoil(const std::string& reply, const std::string& prev, bool* stall);

  const Protocol protocol_;
  const int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, open_{0}, faults_{0}, stalls_{0};
  std::atomic<long> released_{0};  // Release calls so far

  std::mutex mu_;  // guards the fault setting and threads_
  Fault fault_ = Fault::kNone;
  int nth_ = 1;
  int timesLeft_ = -1;
  long replies_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A real test server of a kind ("redis" or "memcache": the first of the
// memcached servers) to put a proxy in front of: its protocol, port (0: the
// server is not there) and the service's settings beside the address.
struct Upstream {
  ReplyProxy::Protocol protocol;
  int port = 0;
  std::map<std::string, std::string> env;
};
Upstream UpstreamOf(const std::string& kind);

}  // namespace faults
