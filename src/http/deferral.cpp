/*
 * Hands out and settles deferred answers: Done, RunOnWorker, assignment and destruction all go
 * through finish, which empties d_ before firing, so a second call does nothing.
 */
#include "http/deferral.h"

#include <cassert>

namespace http {

void DeferralFree::operator()(Deferral* d) const { delete d; }

Resume& Resume::operator=(Resume&& other) noexcept {
  if (this != &other) {
    // The answer held until now is fired first; dropped unfired, its session would wait on.
    finish(false);
    d_ = std::exchange(other.d_, nullptr);
  }
  return *this;
}
Resume::~Resume() { finish(false); }
void Resume::Done() { finish(false); }
void Resume::RunOnWorker() { finish(true); }
void Resume::finish(bool rerun) {
  if (Deferral* d = std::exchange(d_, nullptr)) d->fire(rerun);
}

Resume Response::Defer() {
  assert(deferrals_ && !deferred_);
  if (!deferral_) deferral_.reset(new Deferral);
  deferral_->arm(deferrals_);
  deferred_ = true;
  return Resume(deferral_.get());
}

}  // namespace http
