// Helpers for the Redis-protocol store tests: a raw client that checks what
// the store left on the server, a private redis-server that a test may stop
// and restart, a scripted server for replies a real one never gives, and a
// counter of asynchronous completions.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "support/support.h"

namespace redistest {

// The shared test server (started by tests/servers/redis.sh).
struct Shared {
  std::string addr = testsupport::Env("TW_REDIS_ADDR");
  std::string pass = testsupport::Env("TW_REDIS_PASS");
  std::string nutcracker = testsupport::Env("TW_NUTCRACKER_ADDR");
};

#define SKIP_WITHOUT_SHARED_REDIS(s)                                                        \
  if ((s).addr.empty()) GTEST_SKIP() << "TW_REDIS_ADDR is not set: run the tests through " \
                                        "scripts/test, which starts a Redis server"

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// One plain hiredis connection, binary-safe commands.
class RawClient {
 public:
  RawClient(const std::string& addr, const std::string& pass);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return c_ && !c_->err; }
  std::string error() const { return c_ ? c_->errstr : "no context"; }
  // Null on an I/O failure.
  Reply Do(const std::vector<std::string>& args);
  // The next reply without sending anything (for MONITOR); null on failure.
  Reply Next();
  void SetTimeout(int millis);

 private:
  redisContext* c_ = nullptr;
};

// A redis-server of the test's own on a free port, without persistence.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::string pass = "");
  bool Start();  // (re)starts on the same port; false when it does not come up
  void Stop();   // SIGKILL, like a crash
  void Signal(int sig);  // SIGSTOP stalls it, SIGCONT lets it go on
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& pass() const { return pass_; }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::string pass_;
  std::unique_ptr<testsupport::Process> proc_;
};

// Accepts connections on 127.0.0.1 and answers each command it reads with
// the next of the given raw reply texts, in order; then it closes, or with
// silentAfter goes on reading and never answers again. "ECHO" and "PING"
// (the store's checks of reply order) get a server's answer, beside the
// script.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies, bool silentAfter = false);
  ~ScriptedServer();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<std::string> replies_;
  bool silentAfter_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the completions of asynchronous calls, which run on a store's
// thread. A test waits for as many as it started with a bound, so that
// completions that never come fail it instead of hanging it.
class Completions {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // False when fewer than n arrived within bound.
  bool WaitFor(int n, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace redistest
