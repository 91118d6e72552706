#include "storage/metered.h"

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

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

// The completion given to the wrapped store in place of the caller's: it
// counts the call, then calls the caller's done. What it carries (the
// caller's done, the start, the call) lies in a block of its own, and the
// completion itself is that block's address: a std::function holds such a
// small, trivially copied callable in place, where the caller's done and a
// start together would be a heap block per call. A block is freed when its
// completion is called, which the contract makes happen exactly once
// (copies of the completion share the one block and the one call). Blocks
// freed are kept by the freeing thread, at most kSpare of them, for its
// next calls; so a call that completes where it was made (the in-memory
// kinds) allocates nothing.
class Counted {
 public:
  Counted(StoreOp op, DB::Done done) : held_(take()) {
    held_->start = Clock::now();
    held_->op = op;
    held_->done = std::move(done);
  }

  void operator()(Error err) const {
    // The block goes back before done runs: done may start the next call,
    // which takes it again.
    DB::Done done = std::move(held_->done);
    const StoreOp op = held_->op;
    const Clock::time_point start = held_->start;
    give(held_);
    done(count(op, start, std::move(err)));
  }

 private:
  struct Held {
    Clock::time_point start;
    StoreOp op = StoreOp::Get;
    DB::Done done;
  };
  static constexpr size_t kSpare = 64;
  static std::vector<std::unique_ptr<Held>>& spares() {
    thread_local std::vector<std::unique_ptr<Held>> s;
    return s;
  }
  static Held* take() {
    std::vector<std::unique_ptr<Held>>& s = spares();
    if (s.empty()) return new Held;
    Held* h = s.back().release();
    s.pop_back();
    return h;
  }
  static void give(Held* h) {
    std::unique_ptr<Held> owned(h);
    owned->done = nullptr;
    std::vector<std::unique_ptr<Held>>& s = spares();
    if (s.size() >= kSpare) return;
    try {
      s.push_back(std::move(owned));
    } catch (...) {
      // Out of memory for the list: the block is freed.
    }
  }

  Held* held_;
};
static_assert(std::is_trivially_copyable_v<Counted> && sizeof(Counted) <= sizeof(void*) * 2,
              "a std::function holds a Counted in place");

}  // namespace

Error Metered::Get(std::string_view key, Parts ns, std::string* value) {
  Clock::time_point start = Clock::now();
  // The inner call is an argument, so it has finished before count reads the clock a second time.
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
  inner_->GetAsync(key, ns, value, Counted(StoreOp::Get, std::move(done)));
}

void Metered::SetAsync(std::string_view key, Value value, Parts ns, Done done) {
  inner_->SetAsync(key, value, ns, Counted(StoreOp::Set, std::move(done)));
}

void Metered::ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) {
  inner_->ListAsync(ns, limits, keys, Counted(StoreOp::List, std::move(done)));
}

void Metered::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  inner_->CreateAsync(key, value, ns, Counted(StoreOp::Create, std::move(done)));
}

}  // namespace storage
