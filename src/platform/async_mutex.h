// A mutex whose waiters hold no thread: Lock hands over a completion, which
// is called once the mutex is the caller's, and a coroutine waits for that
// completion suspended (storage/await.h makes it awaitable). For a section
// that must be one caller's at a time but awaits calls that complete
// elsewhere, where a thread that blocked on a std::mutex would hold an event
// loop.
//
// Waiters are granted the mutex in the order they asked, each by Unlock of
// the holder before it, on the unlocking thread. The waiters are bounded by
// the callers that can be under way at once (a request each).
//
// Concurrency: every member is safe from any thread.
#pragma once

#include <list>
#include <functional>

#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace platform {

class AsyncMutex {
 public:
  using Granted = std::function<void(Error)>;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Calls granted (with no error) when the mutex is the caller's: in the
  // call when it is free, else from the Unlock that hands it over.
  void Lock(Granted granted) EXCLUDES(mu_);
  // Lets the mutex go to the next waiter, or free. Only its holder calls it.
  void Unlock() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::list<Granted> waiting_ GUARDED_BY(mu_);  // allocates nothing while empty
};

}  // namespace platform
