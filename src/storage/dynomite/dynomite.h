// The Dynomite store: a Redis store (see redis.h) talking to a server that
// speaks the Redis protocol, a Dynomite node or any Redis-protocol proxy. It
// owns its Redis store and forwards every call to it unchanged, so the same
// commands reach the server and the same answers come back.
//
// Create is the Redis store's "SET" key value "NX"; nutcracker passes it on
// to the server unchanged, so it is atomic across processes through that
// proxy as well.
//
// Concurrency: no state of its own; the inner Redis store pipelines the
// calls of all threads on its single connection.
#pragma once

#include <memory>
#include <string>

#include "storage/redis/redis.h"

namespace storage::dynomite {

class Dynomite : public DB {
 public:
  explicit Dynomite(std::unique_ptr<redis::Redis> redis) : redis_(std::move(redis)) {}

  Error Close() override { return redis_->Close(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override { return redis_->Get(key, ns, value); }
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override { return redis_->List(ns, limits, keys); }
  Error Set(std::string_view key, Value value, Parts ns) override { return redis_->Set(key, value, ns); }
  Error Create(std::string_view key, std::string_view value, Parts ns) override {
    return redis_->Create(key, value, ns);
  }
  void GetAsync(std::string_view key, Parts ns, std::string* value, Done done) override {
    redis_->GetAsync(key, ns, value, std::move(done));
  }
  void SetAsync(std::string_view key, Value value, Parts ns, Done done) override {
    redis_->SetAsync(key, value, ns, std::move(done));
  }
  void CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) override {
    redis_->CreateAsync(key, value, ns, std::move(done));
  }
  Error Delete(std::string_view key, Parts ns) override { return redis_->Delete(key, ns); }
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override {
    return redis_->Scan(under, pageSize, page);
  }

  std::string String() const { return redis_->String(); }

 private:
  std::unique_ptr<redis::Redis> redis_;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewDynomite(const std::string& addr, const std::string& user, const std::string& pass,
                  std::unique_ptr<DB>* db);

}  // namespace storage::dynomite
