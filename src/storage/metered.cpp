#include "storage/metered.h"

#include <chrono>

#include "platform/metrics.h"

namespace storage {

namespace {

using platform::metrics::StoreOp;
using platform::metrics::StoreResult;
using Clock = std::chrono::steady_clock;

StoreResult resultOf(const Error& err) {
  if (!err || err == ErrExists) return StoreResult::Ok;
  if (err == ErrNotFound) return StoreResult::NotFound;
  return StoreResult::Error;
}

Error count(StoreOp op, Clock::time_point start, Error err) {
  platform::metrics::StoreDone(op, resultOf(err), Clock::now() - start);
  return err;
}

}  // namespace

Error Metered::Get(std::string_view key, Parts ns, std::string* value) {
  Clock::time_point start = Clock::now();
  return count(StoreOp::Get, start, inner_->Get(key, ns, value));
}

Error Metered::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  Clock::time_point start = Clock::now();
  return count(StoreOp::List, start, inner_->List(ns, limits, keys));
}

Error Metered::Set(std::string_view key, Value value, Parts ns) {
  Clock::time_point start = Clock::now();
  return count(StoreOp::Set, start, inner_->Set(key, value, ns));
}

Error Metered::Create(std::string_view key, std::string_view value, Parts ns) {
  Clock::time_point start = Clock::now();
  return count(StoreOp::Create, start, inner_->Create(key, value, ns));
}

void Metered::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) {
  Clock::time_point start = Clock::now();
  inner_->GetAsync(key, ns, value, [start, done = std::move(done)](Error err) { done(count(StoreOp::Get, start, err)); });
}

void Metered::SetAsync(std::string_view key, Value value, Parts ns, Done done) {
  Clock::time_point start = Clock::now();
  inner_->SetAsync(key, value, ns, [start, done = std::move(done)](Error err) { done(count(StoreOp::Set, start, err)); });
}

void Metered::ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) {
  Clock::time_point start = Clock::now();
  inner_->ListAsync(ns, limits, keys,
                    [start, done = std::move(done)](Error err) { done(count(StoreOp::List, start, err)); });
}

void Metered::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  Clock::time_point start = Clock::now();
  inner_->CreateAsync(key, value, ns,
                      [start, done = std::move(done)](Error err) { done(count(StoreOp::Create, start, err)); });
}

}  // namespace storage
