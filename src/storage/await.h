// Store calls as awaited steps of an Asio coroutine (boost::asio::awaitable
// on an event loop's executor), for code that must never wait on a thread
// that serves an event loop:
//
//   storage::Error err;
//   co_await storage::Get(db, "users", name, &user, &err);
//
// Each step starts the store's asynchronous form of the call (db.h) and
// writes its answer to *err. A call that completes in the call (the map,
// the cache, the embedded kinds' reads) goes on at once: the coroutine
// yields to the loop's own pump, which resumes it in the same turn, with no
// frame allocated and nothing posted. A call that completes later (on a
// worker through OnWorkers, or from a network kind's reply) leaves the
// coroutine suspended, holding no thread, and its completion posts the
// resumption to the coroutine's executor, so the coroutine always goes on
// on its own loop. Such a wait is counted in the loop's pending count
// (platform/pending.h) until the resumption is posted.
//
// A step made with Onward::kWhereItCompletes instead goes on on the thread
// that completes the call (the store's own thread, or a worker), in the
// completion, sparing the post back: for a step whose code, up to its next
// step or the end of the handler, touches nothing of its loop's but the
// request and the response (the HTTP server goes back to the connection's
// thread before it touches the connection again). The next step it starts
// there counts in the same loop's pending count.
//
// The namespace is one part (the service's records all have one). key and
// the texts the part refers to must outlive the step, which holds for named
// locals of the coroutine and for literals. Keep the awaited expression a
// plain call, with the answer in a named local: g++ 12 mishandles
// temporaries and conditional expressions around co_await.
//
// This header holds the coroutine support; the store contract itself (db.h)
// stays free of it, for compilers without it.
#pragma once

#include <utility>  // before asio/awaitable.hpp, which misses it in Boost 1.74

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_mutex.h"
#include "platform/pending.h"
#include "storage/db.h"

namespace storage {

// Where a step goes on once its call completes later (above).
enum class Onward : unsigned char { kOnItsLoop, kWhereItCompletes };

namespace await_detail {

using Executor = boost::asio::any_io_executor;
using Frame = boost::asio::detail::awaitable_frame_base<Executor>;
using Thread = boost::asio::detail::awaitable_thread<Executor>;

// The stack of a suspended coroutine, taken from the thread of execution
// that ran it; calling it resumes the coroutine on the calling thread.
class Resumption : public Thread {
 public:
  explicit Resumption(Thread* from) : Thread(std::move(*from)) {}
  Resumption(Resumption&&) noexcept = default;
  void operator()() {
    this->top_of_stack_->attach_thread(this);
    this->pump();
  }
};

// One awaited call: start(done) begins it. Asio's awaitable hands the
// suspended frame to operator() (its await_transform for a function of the
// frame), which starts the call and either leaves the frame attached, so
// the pump resumes it at once (done called already), or takes its stack
// to resume later. state_ decides which side resumes: whichever of the
// completion and the suspending side comes second.
template <class Start>
class Step {
 public:
  Step(Start start, Error* out, Onward onward) : start_(std::move(start)), out_(out), onward_(onward) {}
  // Moved only before the call starts (into Asio's awaiter).
  Step(Step&& o) noexcept : start_(std::move(o.start_)), out_(o.out_), onward_(o.onward_) {}

  Thread* operator()(Frame* frame) noexcept {
    try {
      start_(DB::Done([this](Error e) { complete(std::move(e)); }));
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown failure");
    }
    if (state_.load(std::memory_order_acquire) == kDone) return nullptr;  // goes on at once
    pending_ = platform::PendingHere();
    if (pending_) pending_->fetch_add(1);
    resume_.emplace(frame->detach_thread());
    if (state_.exchange(kWaiting, std::memory_order_acq_rel) == kDone) {
      // Completed on another thread meanwhile: go on here.
      std::atomic<int>* pending = pending_;
      Resumption r = std::move(*resume_);
      if (pending) pending->fetch_sub(1);
      r();
    }
    return nullptr;
  }

 private:
  enum State : int { kStarted, kWaiting, kDone };

  void complete(Error e) {
    *out_ = std::move(e);
    if (state_.exchange(kDone, std::memory_order_acq_rel) != kWaiting) return;
    // The frame (and this step in it) may go as soon as the resumption
    // runs: nothing of it is touched after the post.
    std::atomic<int>* pending = pending_;
    Resumption r = std::move(*resume_);
    if (onward_ == Onward::kWhereItCompletes) {
      platform::PendingScope counted(pending);
      r();
      if (pending) pending->fetch_sub(1);
      return;
    }
    Executor ex = r.get_executor();
    try {
      boost::asio::post(ex, std::move(r));
    } catch (...) {
      // Out of memory for the post: the coroutine stays suspended, its
      // connection held until the server stops.
    }
    if (pending) pending->fetch_sub(1);
  }
  void failed(const char* what) {
    if (state_.load(std::memory_order_acquire) != kStarted) return;
    *out_ = Error::New(std::string("store call failed: ") + what);
    state_.store(kDone, std::memory_order_release);
  }

  Start start_;
  Error* out_;
  const Onward onward_;
  std::atomic<int> state_{kStarted};
  std::atomic<int>* pending_ = nullptr;
  std::optional<Resumption> resume_;
};

template <class Start>
Step<Start> step(Start start, Error* err, Onward onward = Onward::kOnItsLoop) {
  return Step<Start>(std::move(start), err, onward);
}

}  // namespace await_detail

// The awaited forms of Get, Set, Create and List, namespace ns (one part).
inline auto Get(DB& db, std::string_view key, std::string_view ns, std::string* value, Error* err,
                Onward onward = Onward::kOnItsLoop) {
  return await_detail::step(
      [&db, key, ns, value](DB::Done done) { db.GetAsync(key, Parts(std::span(&ns, 1)), value, std::move(done)); },
      err, onward);
}
inline auto Set(DB& db, std::string_view key, Value value, std::string_view ns, Error* err) {
  return await_detail::step(
      [&db, key, value, ns](DB::Done done) { db.SetAsync(key, value, Parts(std::span(&ns, 1)), std::move(done)); },
      err);
}
inline auto Create(DB& db, std::string_view key, std::string_view value, std::string_view ns, Error* err) {
  return await_detail::step(
      [&db, key, value, ns](DB::Done done) {
        db.CreateAsync(key, value, Parts(std::span(&ns, 1)), std::move(done));
      },
      err);
}
inline auto List(DB& db, std::string_view ns, std::vector<std::string>* keys, Error* err) {
  return await_detail::step(
      [&db, ns, keys](DB::Done done) { db.ListAsync(Parts(std::span(&ns, 1)), Parts(), keys, std::move(done)); },
      err);
}

// Awaits the mutex: done (never with an error) once it is the caller's.
inline auto Lock(platform::AsyncMutex& mu, Error* err) {
  return await_detail::step([&mu](DB::Done done) { mu.Lock(std::move(done)); }, err);
}

}  // namespace storage
