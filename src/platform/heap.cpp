#include "platform/heap.h"

#include <atomic>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {

namespace {
std::atomic<size_t> freedSinceTrim{0};
std::atomic<bool> trimArranged{false};
}  // namespace

bool HeapFreed(size_t n) {
  const size_t total = freedSinceTrim.fetch_add(n, std::memory_order_relaxed) + n;
  if (total < kHeapReturnAfter) return false;
  return !trimArranged.exchange(true, std::memory_order_acq_rel);
}

void TrimHeap() {
  // Counting starts again before the pass: what is freed during it is
  // noted for the next one.
  freedSinceTrim.store(0, std::memory_order_relaxed);
  trimArranged.store(false, std::memory_order_release);
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace platform
