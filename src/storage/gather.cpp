#include "storage/gather.h"

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "platform/thread_annotations.h"

namespace storage {

namespace {

// The outcomes and the count of answered calls, shared with the
// completions (held by them too, so that none outlives what it writes).
struct Batch {
  platform::Mutex mu;
  std::condition_variable answered;
  size_t done GUARDED_BY(mu) = 0;
  std::vector<Error> errs GUARDED_BY(mu);
};

}  // namespace

void Gather(size_t n, const std::function<void(size_t, DB::Done)>& start, std::vector<Error>* errs, size_t window) {
  window = std::max<size_t>(window, 1);
  auto batch = std::make_shared<Batch>();
  {
    platform::MutexLock lock(batch->mu);
    batch->errs.assign(n, Error());
  }
  size_t started = 0;
  for (;;) {
    size_t done;
    {
      platform::UniqueLock lock(batch->mu);
      // Wait for an answer only while the window is full, or all are out.
      batch->answered.wait(lock.native(), [&]() REQUIRES(batch->mu) {
        return batch->done == n || (started < n && started - batch->done < window);
      });
      done = batch->done;
    }
    if (done == n) break;
    // Calls are started outside the lock: one may answer in the call.
    for (; started < n && started - done < window; ++started) {
      start(started, [batch, i = started](Error err) {
        platform::MutexLock lock(batch->mu);
        batch->errs[i] = std::move(err);
        ++batch->done;
        batch->answered.notify_all();
      });
    }
  }
  platform::MutexLock lock(batch->mu);
  *errs = std::move(batch->errs);
}

}  // namespace storage
