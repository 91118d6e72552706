// A store that counts the calls it passes on: every Get, Set, Create and List
// (and their asynchronous forms, counted when done is called) reaches the
// wrapped store unchanged, and its result (ok, not_found, error) and
// duration go to the metrics (platform/metrics.h). RecordKey, Waits,
// CreateIsAtomic, Close, Delete and Scan (the tools' calls) are passed on
// and not counted.
//
// A Create that finds the record present (ErrExists) has done its work and
// counts as ok; a Get or List answering ErrNotFound counts as not_found.
// Create is passed on whole, so the wrapped kind's own Create (its atomic
// primitive, or the default Get then Set) runs, and counts once.
//
// The cost per call is two steady-clock reads and a few per-thread word
// increments. Thread safety is the wrapped store's.
#pragma once

#include <memory>

#include "storage/db.h"

namespace storage {

class Metered : public DB {
 public:
  explicit Metered(std::unique_ptr<DB> inner) : inner_(std::move(inner)) {}

  Error Close() override { return inner_->Close(); }
  uint64_t CloseProgress() const override { return inner_->CloseProgress(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  void GetAsync(std::string_view key, Parts ns, std::string* value, Done done) override;
  void SetAsync(std::string_view key, Value value, Parts ns, Done done) override;
  void CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) override;
  void ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) override;
  std::string RecordKey(std::string_view key, Parts ns) const override { return inner_->RecordKey(key, ns); }
  bool Waits(Call c) const override { return inner_->Waits(c); }
  bool CreateIsAtomic() const override { return inner_->CreateIsAtomic(); }
  Error Delete(std::string_view key, Parts ns) override { return inner_->Delete(key, ns); }
  void CreateMany(std::span<const Record> records, std::vector<Error>* errs) override {
    inner_->CreateMany(records, errs);
  }
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override {
    return inner_->Scan(under, pageSize, page);
  }

  DB& inner() { return *inner_; }

 private:
  std::unique_ptr<DB> inner_;
};

}  // namespace storage
