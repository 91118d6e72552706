// The Redis store: every record is one string key on a server that speaks
// the Redis protocol. The record (key K, namespace parts N1..Nn) lives under
// resolveNamespace(N1, ..., Nn, K), that is the non-empty parts and the key
// joined with "."; the value bytes are the Redis string, unchanged. An absent
// value is written as the empty string (the key stays, with no bytes).
//
// Wire use: "AUTH" pass (only when pass is not empty), "GET" key, "SET" key
// value, "SET" key value "NX" (Create), "KEYS" "*"; for the tools "DEL" key,
// "SCAN" cursor "COUNT" n and "MGET" keys. Every argument goes out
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
// address). After the first List the stall bound (10 s) stands in for
// them: a connection with calls in flight from which no byte has come for
// that long (a reply stalled half-way, or none) is dropped, and its calls
// fail with "redis <addr>: no reply for 10s: connection dropped"; so does
// the "AUTH" or the "ECHO" check of a later connection. Until then a server
// that stops answering blocks the store's callers (and only them). Replies
// are read within the bounds of storage/redis/frame.h (a bulk string of at
// most 64 MiB, among others); beyond them the connection is dropped as for
// a protocol error.
//
// Broken connection: an I/O failure fails every call written on that
// connection and not yet answered, each with the error. The calls that come
// after it share one new connection attempt (same timeout, "AUTH" again when
// a password is set), made before they are sent; if it fails, they return
// the connect error, and the calls after them try again. Close ends the
// connection for good: calls waiting on it and later calls fail.
//
// Reply order: replies are matched to calls by their order alone, so the
// store checks that order. A reply must be of a kind its command can get
// ("GET": a byte string or nil; "SET": "+OK"; "SET" "NX": "+OK" or nil; an
// error reply to any), and every batch of commands written together ends
// with a check whose reply is known: "ECHO" with a number one higher than
// the last. A server that refuses "ECHO" (nutcracker closes the connection
// on it; the first connection finds out, before any call is sent on it)
// gets "PING" instead, which catches a reply too many or too few, but not a
// whole batch of replies sent twice. A call is answered only once the check
// after it has come back as sent. A reply of a kind its command never
// gets, or a check that comes back wrong, drops the connection and fails
// every call written on it, with the reason: no answer is made from a reply
// that may be another call's. A check answered with an error reply (a
// server that refuses every command, as one does that wants "AUTH") lets
// the error replies before it stand and fails the calls that got anything
// else.
//
// Concurrency: calls from many threads are pipelined on the one connection
// by the store's own I/O thread, started with the store and ended by its
// destructor. A call encodes its command, appends it under one short lock to
// the queue and, only when the thread sleeps, wakes it (an eventfd); the
// caller never touches the socket. The thread dials when it has calls and no
// connection, writes every queued command in one write where the socket
// takes it, reads what arrives and hands each reply to its call in order
// (replies come back in the order the commands were sent). A blocking call
// then waits for its reply; an asynchronous one (GetAsync, SetAsync,
// CreateAsync) has
// returned already, and its completion runs on the store's thread, with no
// lock held, so it may call the store again. A slow or silent server, and a
// dial (up to the connect timeout), hold only that thread and the calls
// waiting on it. Error texts and answers are the same for both forms. The
// blocking forms are for callers off the event loops (start-up, tools); the
// service awaits the asynchronous ones.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace storage::redis {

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
  // "DEL" of the Redis key.
  Error Delete(std::string_view key, Parts ns) override;
  // "SCAN" over the whole key space, pageSize as its COUNT hint, each batch
  // of keys read with one "MGET" (keys that hold no string, or went away
  // since, are passed over); each key split at its last ".". SCAN may give
  // a key twice while the server rehashes.
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;
  void GetAsync(std::string_view key, Parts ns, std::string* value, Done done) override;
  void SetAsync(std::string_view key, Value value, Parts ns, Done done) override;
  void CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) override;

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
  struct Waiter;
  // What a reply answers: the store call that sent the command decides how
  // the reply reads and which kinds of reply it can get at all; kMark is
  // the check that ends each written batch (see Reply order above).
  enum class Op : unsigned char { kGet, kSet, kCreate, kDelete, kList, kMark };
  // One call: queued, then in flight. An asynchronous call ends in done, a
  // blocking one in its waiter.
  struct Call {
    Op op = Op::kList;
    std::string* value = nullptr;  // kGet: where a hit goes
    Done done;
    Waiter* waiter = nullptr;
    Clock::time_point deadline = Clock::time_point::max();  // start-up calls only
    Reply reply;        // read, held until the check after it has come back
    uint64_t mark = 0;  // kMark: the number its "ECHO" carries
  };
  // The batch check this server takes: "ECHO" with a number, or, where the
  // server (a proxy such as nutcracker) refuses "ECHO", "PING".
  enum class Mark : unsigned char { kUnknown, kEcho, kPing };

  // Queues the command of args (encoded straight into the queued bytes)
  // for call; answers it at once, on this thread, when the store is closed.
  void submit(std::span<const std::string_view> args, Call call) EXCLUDES(mu_);
  void submit(std::initializer_list<std::string_view> args, Call call) EXCLUDES(mu_) {
    submit(std::span<const std::string_view>(args.begin(), args.size()), std::move(call));
  }
  // A blocking call: sends the command of args and waits for its reply.
  Error exchange(std::span<const std::string_view> args, Op op, Reply* reply,
                 const Clock::time_point* deadline = nullptr) EXCLUDES(mu_);
  Error exchange(std::initializer_list<std::string_view> args, Op op, Reply* reply,
                 const Clock::time_point* deadline = nullptr) EXCLUDES(mu_) {
    return exchange(std::span<const std::string_view>(args.begin(), args.size()), op, reply, deadline);
  }
  // How a reply (or the failure err) answers call, and tells it.
  static void answer(Call& call, Error err, Reply reply);
  // Why r cannot be the reply to a command of op: a kind that command never
  // gets back, so the replies have lost step with their calls. Null when it
  // can be; an error reply can answer any command.
  static const char* misfit(Op op, const redisReply* r);
  // Whether r is the reply that the batch check m was sent for.
  bool markCame(const Call& m, const redisReply* r) const;
  // The store's I/O thread.
  void loop() EXCLUDES(mu_);
  // Opens and authenticates a connection, and learns the batch check the
  // server takes when that is not known yet; with timed, those exchanges
  // have the start-up deadline.
  Error dial(bool timed, std::unique_ptr<Conn>* out);
  // Appends the batch check to out and its call to inflight.
  void appendMark(std::string* out, std::deque<Call>* inflight);
  std::string addr() const;
  // The error of calls on a connection that made no progress within the
  // stall bound.
  Error stallError() const;

  const std::string host_;
  const int port_;
  const std::string pass_;  // kept for reconnects; never shown
  const int wake_;          // eventfd: the thread sleeps in poll on it

  // Guards what callers on any thread hand the store's thread (the calls
  // queued, Connect's request) and what it answers.
  mutable platform::Mutex mu_;
  std::string queuedBytes_ GUARDED_BY(mu_);  // the commands of queued_, in order
  std::vector<Call> queued_ GUARDED_BY(mu_);
  bool sleeping_ GUARDED_BY(mu_) = false;  // the thread waits in poll: a call must wake it
  bool closed_ GUARDED_BY(mu_) = false;
  // Connect's request to the thread, and its answer.
  bool connectWanted_ GUARDED_BY(mu_) = false;
  bool connectDone_ GUARDED_BY(mu_) = false;
  Error connectErr_ GUARDED_BY(mu_);
  std::condition_variable connected_;
  std::atomic<bool> closing_{false};  // closed_, for a dial's exchange to see without the lock
  std::atomic<bool> started_{false};  // the first List has run: the start-up deadlines are over
  std::atomic<const void*> connId_{nullptr};  // for String
  // The store's thread alone (dial and loop) touches these.
  Mark mark_ = Mark::kUnknown;
  uint64_t marks_ = 0;  // the last number an "ECHO" check carried
  std::thread thread_;
};

// Makes a connected Redis store (see above); on error *db is left empty.
// user is accepted and not used.
Error newRedis(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<Redis>* db);

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewRedis(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<DB>* db);

}  // namespace storage::redis
