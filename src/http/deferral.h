// The record of an answer given later (Response::Defer), shared by the
// response, its Resume and the server's session. Internal to the HTTP
// layer; socket-free, so the request reader's tests and fuzz targets link
// without the server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "http/http.h"

namespace http {

// An answer given later (Response::Defer), kept by its response and reused
// for its later requests. The handler's side fires it once (Resume); the
// connection's side waits for it. Whichever comes second completes the
// wait: a firing that finds the session waiting posts the session's
// resumption to its I/O thread, a session that finds it fired goes on at
// once. A firing touches nothing of the deferral once it has let go of its
// lock, since a session that finds it fired may reuse it at once; while
// the session waits it cannot, as only the posted resumption lets it go
// on. The server's count of outstanding deferrals is lowered last, after
// the post, so once it reads zero no Resume is still at work.
class Deferral {
 public:
  // The session's wait: woken once, from the firing thread.
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the resumption and deletes the waiter.
    virtual void wake(bool rerun) = 0;
  };

  void arm(std::atomic<int>* outstanding) {
    std::lock_guard lock(mu_);
    fired_ = rerun_ = false;
    waiter_ = nullptr;
    outstanding_ = outstanding;
    outstanding_->fetch_add(1);
  }

  void fire(bool rerun) {
    Waiter* waiter;
    std::atomic<int>* outstanding;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      rerun_ = rerun;
      waiter = std::exchange(waiter_, nullptr);
      outstanding = outstanding_;
    }
    if (waiter) waiter->wake(rerun);
    outstanding->fetch_sub(1);
  }

  // True when fired, with *rerun set; otherwise waiter is kept and woken
  // when it fires.
  bool firedOrWait(bool* rerun, Waiter* waiter) {
    std::lock_guard lock(mu_);
    *rerun = rerun_;
    if (!fired_) waiter_ = waiter;
    return fired_;
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  bool rerun_ = false;
  Waiter* waiter_ = nullptr;
  std::atomic<int>* outstanding_ = nullptr;
};

// The server's access to what a response keeps of a deferral.
struct ServerSession {
  static void allowDefer(Response& r, std::atomic<int>* count) { r.deferrals_ = count; }
  // The deferral of this request, if it was deferred (then once).
  static Deferral* takeDeferral(Response& r) { return std::exchange(r.deferred_, false) ? r.deferral_.get() : nullptr; }
};

}  // namespace http
