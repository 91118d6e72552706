/*
 * Keeps ownership as a flag and a queue of completions, both changed under mu_.
 */
#include "platform/async_mutex.h"

#include <utility>

namespace platform {

void AsyncMutex::Lock(Granted granted) {
  {
    MutexLock lock(mu_);
    if (held_) {
      waiting_.push_back(std::move(granted));
      return;
    }
    held_ = true;
  }
  // Runs after mu_ is released, since granted may itself call Unlock, which locks mu_ again.
  granted(Error());
}

void AsyncMutex::Unlock() {
  Granted next;
  {
    MutexLock lock(mu_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    // Moved out first, because pop_front destroys the element.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next(Error());  // held_ stays: the mutex passes to that waiter
}

}  // namespace platform
