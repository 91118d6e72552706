// An in-process service on 127.0.0.1 over a store that can be told to fail.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "http/server.h"
#include "server/server.h"
#include "storage/map/map.h"

namespace servicetest {

// A Map whose operations fail on demand: a failing Get answers failGet
// (which may be storage::ErrNotFound itself), a failing Set refuses the write.
class FlakyStore : public storage::DB {
 public:
  storage::map::Map inner;
  std::atomic<int> gets{0}, sets{0};
  // Get fails for this key ("" for never) with getError.
  std::string failGetKey;
  storage::Error getError = storage::Error::New("store unreachable");
  // Set fails for this key ("" for never).
  std::string failSetKey;
  // Every call may wait: the service makes it on a worker.
  bool mayBlock = false;

  storage::Error Close() override { return storage::Error(); }
  storage::Error Get(std::string_view key, storage::Parts ns, std::string* value) override {
    ++gets;
    if (!failGetKey.empty() && key == failGetKey) return getError;
    return inner.Get(key, ns, value);
  }
  storage::Error List(storage::Parts ns, storage::Parts limits, std::vector<std::string>* keys) override {
    return inner.List(ns, limits, keys);
  }
  storage::Error Set(std::string_view key, storage::Value value, storage::Parts ns) override {
    ++sets;
    if (!failSetKey.empty() && key == failSetKey) return storage::Error::New("disk full");
    return inner.Set(key, value, ns);
  }
  bool Waits(Call) const override { return mayBlock; }
};

// The service with its routes and settings, served on a free port until
// destroyed, its store's calls that may wait on a worker pool of its own
// (workers threads; 0: the default bound).
class LiveService {
 public:
  explicit LiveService(std::unique_ptr<storage::DB> store, const config::Settings& settings = config::Settings(),
                       int workers = 0);
  ~LiveService();
  int port() const { return port_; }
  server::Server& service() { return *service_; }
  http::Server& http() { return *http_; }

 private:
  std::unique_ptr<server::Server> service_;
  std::unique_ptr<http::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace servicetest
