// The calls an event loop's coroutines wait on that complete elsewhere (on a
// worker, on a store's own thread): counted per loop, so that whoever stops
// the loop can wait until no completion is still to come before it frees
// what the completions touch.
//
// The thread that runs a loop binds the loop's count (a PendingScope on its
// stack); a call that suspends a coroutine on that thread raises the count
// it finds bound there, and its completion lowers it once it has handed the
// resumption to the loop (after which it touches nothing of the caller's).
// A thread with no count bound counts nothing.
#pragma once

#include <atomic>

namespace platform {

namespace pending_detail {
inline thread_local std::atomic<int>* bound = nullptr;
}  // namespace pending_detail

// The count bound to the calling thread, or null.
inline std::atomic<int>* PendingHere() { return pending_detail::bound; }

// Binds count to the calling thread for the scope's life.
class PendingScope {
 public:
  explicit PendingScope(std::atomic<int>* count) : prev_(pending_detail::bound) { pending_detail::bound = count; }
  ~PendingScope() { pending_detail::bound = prev_; }
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;

 private:
  std::atomic<int>* prev_;
};

}  // namespace platform
