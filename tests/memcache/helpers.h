// Helpers for the memcache tests: the test servers' addresses, a raw
// memcached "get" that reads one server directly, and a listening socket
// that accepts connections and never answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/errors.h"
#include "support/support.h"

namespace mctest {

// True when err is the client giving up at one of its time limits: an
// operation not written or not answered within its limit, a connect not
// done within its limit, or an operation failed because an earlier one on
// its connection timed out. On a machine short of CPU these happen without
// any fault of client or server; a test of replies counts them apart from
// wrong answers and other errors, which always fail it.
bool TimedOut(const storage::Error& err);

// Whether err is a direct time-limit error (not one passed on to the
// operations behind it): each connection broken or dial given up at a limit
// gives at least one of these, so their count bounds the dials that
// timeouts cost.
bool DirectTimeout(const storage::Error& err);

// The addresses in TW_MEMCACHE_ADDRS ("host:port,host:port,..."); empty
// when the variable is unset.
std::vector<std::string> Servers();

// The item under key on the server at addr ("127.0.0.1:port"), read with a
// plain "get" on a fresh connection; nullopt for a miss. Fails the test on
// an unexpected reply.
std::optional<std::string> RawGet(const std::string& addr, const std::string& key);

// A counter of memcached's "stats" on the server at addr (say
// "total_connections"); -1 when it cannot be read.
long RawStat(const std::string& addr, const std::string& name);

// A memcached of the test's own on a free port, which a test may stall,
// kill and start again on the same port.
class PrivateMemcached {
 public:
  PrivateMemcached();
  bool Start();  // (re)starts; false when it does not come up
  void Stop();   // SIGKILL, like a crash
  void Signal(int sig);
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// A TCP socket listening on 127.0.0.1 that never accepts: the kernel
// completes connections into its backlog and nothing is ever answered.
class SilentServer {
 public:
  explicit SilentServer(int backlog = 16);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // True when a connection is waiting to be accepted (accepts and closes it).
  bool HasPendingConnection();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace mctest
