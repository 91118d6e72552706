// State that every request reads and that changes rarely, spread over the
// threads so that readers on different threads write no cache line in
// common: the thread's number, which picks a thread's slot in a table of
// them, and ReadMostlyMutex, a reader/writer lock whose shared holds touch
// only the slot of their thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

namespace platform {

// The calling thread's number, from 0 in the order threads first ask.
inline size_t ThreadNumber() {
  static std::atomic<size_t> next{0};
  thread_local const size_t n = next.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// A reader/writer lock for a handle that readers use on every call and an
// exclusive holder replaces now and then (a store's engine, reopened after
// a fault). A shared hold counts itself in its thread's slot (one of kSlots,
// each on a cache line of its own, picked by ThreadNumber) and then checks
// that no exclusive holder is there: two atomic operations on a line that
// the thread's own holds alone use, where std::shared_mutex writes one
// line shared by every reader twice. An exclusive hold marks itself and
// waits, yielding, until every slot is empty; readers that come meanwhile
// step back and wait until it is gone, so it is never starved.
//
// The slot counts and the mark are sequentially consistent: a reader that
// counted itself either sees the mark and steps back, or is seen by the
// holder's check of its slot. Shared holds are not recursive (a second one
// on the same thread waits for an exclusive holder that waits for the
// first), and each is let go on the thread that took it, as with the
// standard mutex. An exclusive hold is for rare changes: it spins (with
// yields) for as long as the longest shared hold in progress.
class CAPABILITY("mutex") ReadMostlyMutex {
 public:
  void lock() ACQUIRE() {
    writers_.lock();
    writing_.store(true);
    for (Slot& s : slots_)
      while (s.readers.load() != 0) std::this_thread::yield();
  }
  void unlock() RELEASE() {
    writing_.store(false);
    writing_.notify_all();
    writers_.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() {
    Slot& s = slot();
    for (;;) {
      s.readers.fetch_add(1);
      if (!writing_.load()) return;
      s.readers.fetch_sub(1);
      writing_.wait(true);
    }
  }
  void unlock_shared() RELEASE_SHARED() { slot().readers.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };
  Slot& slot() { return slots_[ThreadNumber() % kSlots]; }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;  // one exclusive holder at a time
};

}  // namespace platform
