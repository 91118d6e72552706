// The Dynomite store: a Redis store (see redis.h) talking to a server that
// speaks the Redis protocol, a Dynomite node or any Redis-protocol proxy. It
// owns its Redis store and forwards every call to it unchanged, so the same
// commands reach the server and the same answers come back.
//
// Concurrency: no state of its own; the inner Redis store's mutex lets one
// exchange at a time through its single connection.
#pragma once

#include <memory>
#include <string>

#include "storage/redis.h"

namespace storage {

class Dynomite : public DB {
 public:
  explicit Dynomite(std::unique_ptr<Redis> redis) : redis_(std::move(redis)) {}

  Error Close() override { return redis_->Close(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override { return redis_->Get(key, ns, value); }
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override { return redis_->List(ns, limits, keys); }
  Error Set(std::string_view key, Value value, Parts ns) override { return redis_->Set(key, value, ns); }
  bool MayBlock() const override { return true; }

  std::string String() const { return redis_->String(); }

 private:
  std::unique_ptr<Redis> redis_;
};

}  // namespace storage
