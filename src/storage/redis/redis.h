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
// Connections: one TCP connection per event loop that calls the store
// (platform/loops.h): each HTTP I/O thread's calls go out on a connection
// of that thread's own, made on its first call, and their replies and
// completions come back on that thread; the callers off the loops (the
// blocking forms, start-up, the tools) share one connection on the
// process's fallback loop. Connect timeout 10 s, keep-alive probes every 5
// minutes. Start-up exchanges have a deadline too: the "AUTH" of a
// connection made before the first List, and that first List (the
// service's start-up pass), must be answered within 10 s each. Past it the
// "AUTH" fails with "redis <addr>: no answer within 10s at start", the List
// with ErrStartDeadline (on which the service ends its start, naming the
// address). After the first List the stall bound (10 s) stands in for
// them: a connection with calls in flight from which no byte has come for
// that long (a reply stalled half-way, or none) is dropped, and its calls
// fail with "redis <addr>: no reply for 10s: connection dropped"; so does
// the "AUTH" or the "ECHO" check of a later connection. Until then a server
// that stops answering blocks the calls on that connection (and only
// them). Replies are read within the bounds of storage/redis/frame.h (a
// bulk string of at most 64 MiB, among others); beyond them the connection
// is dropped as for a protocol error.
//
// Broken connection: an I/O failure fails every call written on that
// connection and not yet answered, each with the error. The calls that come
// after it share one new connection attempt (same timeout, "AUTH" again when
// a password is set), made before they are sent; if it fails, they return
// the connect error, and the calls after them try again. Each connection
// of the store does so on its own. Close ends every connection for good:
// calls waiting on them and later calls fail with ErrClosed.
//
// Reply order: replies are matched to calls by their order alone, so the
// store checks that order. A reply must be of a kind its command can get
// ("GET": a byte string or nil; "SET": "+OK"; "SET" "NX": "+OK" or nil; an
// error reply to any), and every batch of commands written together ends
// with a check whose reply is known: "ECHO" with a number one higher than
// the last. A server that refuses "ECHO" (nutcracker closes the connection
// on it; the first connection finds out, before any call is sent on it,
// and the store's later connections know it) gets "PING" instead, which
// catches a reply too many or too few, but not a whole batch of replies
// sent twice. A call is answered only once the check after it has come back
// as sent. A reply of a kind its command never gets, or a check that comes
// back wrong, drops the connection and fails every call written on it, with
// the reason: no answer is made from a reply that may be another call's. A
// check answered with an error reply (a server that refuses every command,
// as one does that wants "AUTH") lets the error replies before it stand and
// fails the calls that got anything else.
//
// Concurrency: the pipelining is storage/pipeline/lane.h's, one lane per
// loop. An asynchronous call (GetAsync, SetAsync, CreateAsync) made on a
// loop encodes its command onto that loop's lane and returns; the commands
// queued in one turn of the loop go out in one write, and the completion
// runs on the same thread, with no lock held, so it may call the store
// again. One made off the loops is handed to the fallback loop, where its
// completion runs. A blocking call always goes through the fallback loop
// and waits for its reply: never make one on the fallback loop itself (from
// a completion of a call made off the loops), which would wait for its own
// thread. A slow or silent server, and a dial (up to the connect timeout),
// hold only the calls of that connection. Error texts and answers are the
// same for both forms. The store must outlive its calls; its destructor
// closes every connection, each on its loop (or, where the loop has ended,
// at once), and waits until they are closed.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loops.h"
#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace storage::pipeline {
template <class Codec>
class Lane;
}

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

  // Opens the fallback loop's connection now (replacing a current one), as
  // newRedis does; gives the connect or "AUTH" failure.
  Error Connect();

  // A diagnostic text: "{0x...}", the address of the connection made last.
  std::string String() const;

 private:
  struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  using Clock = std::chrono::steady_clock;
  struct Waiter;
  struct Shared;
  class Codec;
  // What a reply answers: the store call that sent the command decides how
  // the reply reads and which kinds of reply it can get at all.
  enum class Op : unsigned char { kGet, kSet, kCreate, kDelete, kList };
  // One call: queued, then in flight. An asynchronous call ends in done, a
  // blocking one in its waiter. check: the check that ends a written batch
  // (see Reply order above), mark the number its "ECHO" carries (0: "PING").
  struct Call {
    Op op = Op::kList;
    std::string* value = nullptr;  // kGet: where a hit goes
    Done done;
    Waiter* waiter = nullptr;
    Clock::time_point deadline = Clock::time_point::max();  // start-up calls only
    Reply reply;  // read, held until the check after it has come back
    uint64_t mark = 0;
    bool check = false;
    size_t len = 0;
  };

  // How a reply (or the failure err) answers call, and tells it.
  static void answer(Call& call, Error err, Reply reply);
  // Why r cannot be the reply to a command of op: a kind that command never
  // gets back, so the replies have lost step with their calls. Null when it
  // can be; an error reply can answer any command.
  static const char* misfit(Op op, const redisReply* r);

  // Queues the command of args for call: on the calling loop's connection,
  // or (off the loops, or blocking) on the fallback loop's. Answers it at
  // once, on this thread, when the store is closed.
  void submit(std::span<const std::string_view> args, Call call, bool blocking);
  void submit(std::initializer_list<std::string_view> args, Call call) {
    submit(std::span<const std::string_view>(args.begin(), args.size()), std::move(call), false);
  }
  // A blocking call: sends the command of args and waits for its reply.
  Error exchange(std::span<const std::string_view> args, Op op, Reply* reply,
                 const Clock::time_point* deadline = nullptr);
  Error exchange(std::initializer_list<std::string_view> args, Op op, Reply* reply,
                 const Clock::time_point* deadline = nullptr) {
    return exchange(std::span<const std::string_view>(args.begin(), args.size()), op, reply, deadline);
  }
  // The calling loop's connection of this store, made on first use; on
  // that loop's thread only. Null when the loop has ended: the calls then
  // get ErrClosed.
  pipeline::Lane<Codec>* laneOn(platform::Loop& loop) EXCLUDES(mu_);
  // Runs fn(lane) on every loop with a connection of this store.
  void eachLane(const std::function<void(pipeline::Lane<Codec>&)>& fn, bool wait) EXCLUDES(mu_);

  const std::shared_ptr<Shared> shared_;
  std::atomic<bool> closed_{false};
  // The store's connections, one per loop that called it.
  platform::Mutex mu_;
  std::vector<std::shared_ptr<pipeline::Lane<Codec>>> lanes_ GUARDED_BY(mu_);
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
