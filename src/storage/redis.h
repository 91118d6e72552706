// The Redis store: every record is one string key on a server that speaks
// the Redis protocol. The record (key K, namespace parts N1..Nn) lives under
// resolveNamespace(N1, ..., Nn, K), that is the non-empty parts and the key
// joined with "."; the value bytes are the Redis string, unchanged. An absent
// value is written as the empty string (the key stays, with no bytes).
//
// Wire use: "AUTH" pass (only when pass is not empty), "GET" key, "SET" key
// value, "KEYS" "*". Every argument goes out as a length-prefixed bulk string,
// so keys and values may hold any bytes.
//
// Answers: Get of a missing key gives ErrNotFound; an error reply comes back
// with the server's own text and leaves the connection usable. List asks for
// the whole key space and keeps, in reply order, the full keys between
// resolveNamespace(ns)+lower and resolveNamespace(ns)+upper (both inclusive).
//
// Connection: one TCP connection, connect timeout 10 s, keep-alive probes
// every 5 minutes, no read or write timeout (a server that stops answering
// blocks the caller). After an I/O failure the failing call returns its error;
// the next call opens a new connection once (same timeout, "AUTH" again when
// a password is set) before it runs, and returns the connect error if that
// fails. Close ends the connection for good; later calls fail.
//
// Concurrency: one mutex guards the connection and is held for each whole
// exchange (command and reply, and a reconnect before it), so exchanges never
// interleave on the wire; waiting callers go in no defined order.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace storage {

class Redis : public DB {
 public:
  // A store for host:port that connects on its first call; newRedis below
  // connects at once and reports a connect or "AUTH" failure.
  Redis(std::string host, int port, std::string pass) : host_(std::move(host)), port_(port), pass_(std::move(pass)) {}
  ~Redis() override;

  Error Close() override;
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  bool MayBlock() const override { return true; }

  // Opens the connection now (replacing a current one), as newRedis does;
  // gives the connect or "AUTH" failure.
  Error Connect();

  // A diagnostic text: "{0x...}", the address of the current connection.
  std::string String() const;

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;
  using Reply = std::unique_ptr<redisReply, ReplyFree>;

  // Opens a connection to host_:port_ and authenticates it; on success
  // client_ holds it. Called with mu_ held.
  Error dial();
  // Sends one command and reads its reply, reconnecting first when the
  // connection broke in an earlier call. An error reply is returned as a
  // reply, not as an error.
  Error exchange(const std::vector<std::string_view>& args, Reply* reply);

  const std::string host_;
  const int port_;
  const std::string pass_;  // kept for reconnects; never shown

  mutable std::mutex mu_;
  Context client_;  // null after an I/O failure (until the next dial) and after Close
  bool closed_ = false;
};

// Makes a connected Redis store (see above); on error *db is left empty.
// user is accepted and not used.
Error newRedis(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<Redis>* db);

}  // namespace storage
