// The Redis store: every record is one string key on a server that speaks
// the Redis protocol. The record (key K, namespace parts N1..Nn) lives under
// resolveNamespace(N1, ..., Nn, K), that is the non-empty parts and the key
// joined with "."; the value bytes are the Redis string, unchanged. An absent
// value is written as the empty string (the key stays, with no bytes).
//
// Wire use: "AUTH" pass (only when pass is not empty), "GET" key, "SET" key
// value, "SET" key value "NX" (Create), "KEYS" "*". Every argument goes out
// as a length-prefixed bulk string, so keys and values may hold any bytes.
//
// Answers: Get of a missing key gives ErrNotFound; Create of a key that is
// there gives ErrExists (the server's null reply to "NX"); an error reply
// comes back with the server's own text and leaves the connection usable.
// List asks for the whole key space and keeps, in reply order, the full keys
// between resolveNamespace(ns)+lower and resolveNamespace(ns)+upper (both
// inclusive).
//
// Connection: one TCP connection, connect timeout 10 s, keep-alive probes
// every 5 minutes. Start-up exchanges have a deadline too: the "AUTH" of a
// connection made before the first List, and that first List (the service's
// start-up pass), must be answered within 10 s each. Past it the "AUTH"
// fails with "redis <addr>: no answer within 10s at start", the List with
// ErrStartDeadline (on which the service ends its start, naming the
// address). After the first List no call has a read or write timeout: a
// server that stops answering blocks the store's callers (and only them).
//
// Broken connection: an I/O failure fails every call written on that
// connection and not yet answered, each with the error. The calls that come
// after it share one new connection attempt (same timeout, "AUTH" again when
// a password is set), made before they are sent; if it fails, they return
// the connect error, and the calls after them try again. Close ends the
// connection for good: calls waiting on it and later calls fail.
//
// Concurrency: calls from many threads are pipelined on the one connection.
// A call queues its encoded command and waits. Whichever waiting caller
// finds the writer's place free takes every queued command and sends them
// in one write, and goes on with what queued up meanwhile until the queue
// is empty or its own reply has come. Each connection has one reader thread
// of its own, which reads what arrives and hands each reply to its caller in
// order (replies come back in the order the commands were sent); it waits
// while nothing is in flight and ends with its connection. One mutex guards
// the queues and is never held across I/O.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace storage {

class Redis : public DB {
 public:
  // A store for host:port that connects on its first call; newRedis below
  // connects at once and reports a connect or "AUTH" failure.
  Redis(std::string host, int port, std::string pass);
  ~Redis() override;

  Error Close() override;
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  bool MayBlock() const override { return true; }

  // Opens the connection now (replacing a current one), as newRedis does;
  // gives the connect or "AUTH" failure.
  Error Connect();

  // A diagnostic text: "{0x...}", the address of the current connection.
  std::string String() const;

 private:
  struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  using Clock = std::chrono::steady_clock;
  struct Conn;
  struct Call;

  // Opens and authenticates a connection; with timed, the "AUTH" exchange
  // has the start-up deadline. Runs without mu_.
  Error dial(bool timed, std::shared_ptr<Conn>* out) EXCLUDES(mu_);
  // Sends one encoded command through the pipeline and waits for its reply.
  // An error reply is returned as a reply, not as an error.
  Error exchange(std::string cmd, Reply* reply, const Clock::time_point* deadline = nullptr) EXCLUDES(mu_);
  // The writer's turn, taken by the caller of self: entered and left with
  // mu_ held, released around the I/O.
  void writeTurn(const Call* self) REQUIRES(mu_);
  // The reader thread of c: reads replies until c breaks.
  void readLoop(const std::shared_ptr<Conn>& c) EXCLUDES(mu_);
  // Makes c the connection and starts its reader.
  void install(std::shared_ptr<Conn> c) REQUIRES(mu_);
  // Joins the reader threads whose connections have ended.
  void joinFinished() EXCLUDES(mu_);
  // Fails every call in flight on c with err and drops c as the connection.
  void breakConn(const std::shared_ptr<Conn>& c, const Error& err) REQUIRES(mu_);
  // Wakes a queued caller to take the writer's turn when it is free.
  void handOff() REQUIRES(mu_);
  std::string addr() const;

  const std::string host_;
  const int port_;
  const std::string pass_;  // kept for reconnects; never shown

  // Guards the fields below, and the calls and connections they reach
  // (Conn's queue and state, a waiting Call).
  mutable platform::Mutex mu_;
  // null before the first dial, after a failure and after Close
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);
  std::vector<Call*> pending_ GUARDED_BY(mu_);  // queued, not yet written; in call order
  bool writing_ GUARDED_BY(mu_) = false;        // a caller holds the writer's turn
  std::condition_variable writerFree_;  // for Connect: the writer's turn came free
  bool closed_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;  // the first List has run: the start-up deadlines are over
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Reader> readers_ GUARDED_BY(mu_);  // one per connection made; joined once finished
};

// Makes a connected Redis store (see above); on error *db is left empty.
// user is accepted and not used.
Error newRedis(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<Redis>* db);

}  // namespace storage
