// The event loops of the process, as a store call sees them: which Asio
// io_context the calling thread runs, so that a network store serves a call
// on the thread that made it, with a connection of that loop's own.
//
// A thread that runs an io_context binds it for the scope of a LoopScope on
// its stack (the HTTP server's I/O threads do). CurrentLoop() then gives
// that Loop on the thread, and null on any other thread. Callers off the
// loops (start-up, the tools, tests, worker threads) use Fallback(): one
// process-wide loop on a thread of its own, started on first use and ended
// at exit.
//
// Residents: what a store keeps on a loop (its connection there) is a
// Resident, kept in the loop's table under a key of the store's choosing.
// The table is the loop thread's own: Find, Add and Remove are called on
// that thread only, with no lock. When the loop ends (its LoopScope goes,
// after run() has returned, while the io_context still exists) every
// resident's LoopEnded runs there, so that it lets go of its sockets and
// timers before the io_context goes, and fails what it still holds.
//
// Run: the one way in from another thread. It runs the function on the
// loop's thread (posted to the io_context), or, when the loop has ended or
// ends before the function ran, on the caller's thread once the loop thread
// is done ending (at once when the caller is the loop's thread, ending it):
// either way exactly once, and never beside the loop's own handlers. A Loop is shared: a resident may hold it past the loop's end,
// when only Run is still of use.
#pragma once

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

#include "platform/thread_annotations.h"

namespace platform {

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // What lives on a loop; see above.
  class Resident {
   public:
    virtual ~Resident() = default;
    // The loop ends: let go of everything of the io_context's.
    virtual void LoopEnded() = 0;
  };

  explicit Loop(boost::asio::io_context& ioc) : ioc_(&ioc) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The io_context; valid only on the loop's thread while it runs.
  boost::asio::io_context& context() { return *ioc_; }

  // On the loop's thread only.
  Resident* Find(const void* key) const {
    auto it = residents_.find(key);
    return it == residents_.end() ? nullptr : it->second.get();
  }
  void Add(const void* key, std::shared_ptr<Resident> r) { residents_[key] = std::move(r); }
  void Remove(const void* key) { residents_.erase(key); }

  // From any thread; see above.
  void Run(std::function<void()> fn) EXCLUDES(mu_);

  // Whether the calling thread runs this loop.
  bool Here() const;
  // Whether the loop has ended or is ending: a resident made now would not
  // be told of the end.
  bool Ended() EXCLUDES(mu_);

 private:
  friend class LoopScope;
  struct Task {
    std::function<void()> fn;
    bool ran = false;
  };
  void begin() EXCLUDES(mu_);
  void end() EXCLUDES(mu_);

  boost::asio::io_context* ioc_;
  std::unordered_map<const void*, std::shared_ptr<Resident>> residents_;
  platform::Mutex mu_;
  std::condition_variable endedCv_;  // waits on mu_
  enum class Phase { kRunning, kEnding, kEnded };
  Phase phase_ GUARDED_BY(mu_) = Phase::kRunning;
  std::list<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);  // posted, not run yet
};

// The loop the calling thread runs, or null.
Loop* CurrentLoop();

// The process-wide loop for callers off the loops (see above).
Loop& Fallback();

// Binds ioc to the calling thread as its Loop for the scope's life (see
// above); the thread runs ioc within the scope.
class LoopScope {
 public:
  explicit LoopScope(boost::asio::io_context& ioc);
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;
  Loop& loop() { return *loop_; }

 private:
  std::shared_ptr<Loop> loop_;
  Loop* prev_;
};

}  // namespace platform
