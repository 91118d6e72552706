// OnWorkers: a store whose calls that may wait are made on worker threads.
//
// It wraps another store and answers for it. An asynchronous call of the
// inner store that may wait now (DB::Waits) is carried to the pool: a worker
// makes the blocking form and calls done with its answer. Every other
// asynchronous call goes to the inner store's own asynchronous form, which
// then completes in the call (the embedded kinds' reads), later on the
// calling loop (redis) or from the kind's own thread (memcache). A call the pool refuses (its queue full, or
// no thread can start) completes at once with ErrNoWorker, having done
// nothing. The blocking forms, and every other member, are the inner
// store's.
//
// This is the one place where the service's store calls move to another
// thread; no kind knows of it. Without a pool (null) every call is made
// where it is asked for.
//
// Concurrency: as the inner store's; the pool is safe from any thread. A
// call carried to a worker reads its arguments there, which the contract of
// the asynchronous forms keeps valid until done.
#pragma once

#include <memory>

#include "platform/workers.h"
#include "storage/db.h"

namespace storage {

class OnWorkers : public DB {
 public:
  OnWorkers(std::unique_ptr<DB> inner, std::shared_ptr<platform::WorkerPool> pool)
      : inner_(std::move(inner)), pool_(std::move(pool)) {}

  DB& inner() { return *inner_; }

  Error Close() override { return inner_->Close(); }
  uint64_t CloseProgress() const override { return inner_->CloseProgress(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override { return inner_->Get(key, ns, value); }
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override {
    return inner_->List(ns, limits, keys);
  }
  Error Set(std::string_view key, Value value, Parts ns) override { return inner_->Set(key, value, ns); }
  Error Create(std::string_view key, std::string_view value, Parts ns) override {
    return inner_->Create(key, value, ns);
  }
  void CreateMany(std::span<const Record> records, std::vector<Error>* errs) override {
    inner_->CreateMany(records, errs);
  }
  bool CreateIsAtomic() const override { return inner_->CreateIsAtomic(); }
  std::string RecordKey(std::string_view key, Parts ns) const override { return inner_->RecordKey(key, ns); }
  Error Delete(std::string_view key, Parts ns) override { return inner_->Delete(key, ns); }
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override {
    return inner_->Scan(under, pageSize, page);
  }
  bool Waits(Call c) const override { return inner_->Waits(c); }

  void GetAsync(std::string_view key, Parts ns, std::string* value, Done done) override;
  void SetAsync(std::string_view key, Value value, Parts ns, Done done) override;
  void CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) override;
  void ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) override;

 private:
  // Whether a call of kind c goes to the pool.
  bool carried(Call c) const { return pool_ && inner_->Waits(c); }
  // Gives call (which makes the blocking call and calls done) to a worker,
  // or answers done with ErrNoWorker.
  void carry(std::function<void()> call, Done& done);

  std::unique_ptr<DB> inner_;
  std::shared_ptr<platform::WorkerPool> pool_;
};

}  // namespace storage
