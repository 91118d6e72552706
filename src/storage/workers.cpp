/*
 * Each asynchronous call first asks carried() whether it should leave the calling thread. If not,
 * done moves straight into the inner store's own asynchronous form; if so, carry offers the pool a
 * task that makes the blocking call and passes its Error to done.
 */
#include "storage/workers.h"

namespace storage {

void OnWorkers::carry(std::function<void()> call, Done& done) {
  // When Submit refuses, done runs here on the calling thread, before the asynchronous call has
  // returned.
  if (pool_->Submit(call)) return;
  done(ErrNoWorker);
}

void OnWorkers::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) {
  if (!carried(Call::kRead)) return inner_->GetAsync(key, ns, value, std::move(done));
  // done is shared by the task and the refusal: only one of them calls it.
  auto d = std::make_shared<Done>(std::move(done));
  carry([this, key, ns, value, d] { (*d)(inner_->Get(key, ns, value)); }, *d);
}

void OnWorkers::SetAsync(std::string_view key, Value value, Parts ns, Done done) {
  if (!carried(Call::kWrite)) return inner_->SetAsync(key, value, ns, std::move(done));
  // The shared pointer keeps the task copyable, as std::function requires, and leaves done
  // reachable here after a refusal.
  auto d = std::make_shared<Done>(std::move(done));
  carry([this, key, value, ns, d] { (*d)(inner_->Set(key, value, ns)); }, *d);
}

void OnWorkers::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  if (!carried(Call::kWrite)) return inner_->CreateAsync(key, value, ns, std::move(done));
  auto d = std::make_shared<Done>(std::move(done));
  carry([this, key, value, ns, d] { (*d)(inner_->Create(key, value, ns)); }, *d);
}

void OnWorkers::ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) {
  if (!carried(Call::kRead)) return inner_->ListAsync(ns, limits, keys, std::move(done));
  auto d = std::make_shared<Done>(std::move(done));
  carry([this, ns, limits, keys, d] { (*d)(inner_->List(ns, limits, keys)); }, *d);
}

}  // namespace storage
