#include "platform/loops.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace platform {

namespace {
thread_local Loop* tCurrent = nullptr;
}  // namespace

Loop* CurrentLoop() { return tCurrent; }

bool Loop::Here() const { return tCurrent == this; }

bool Loop::Ended() {
  platform::MutexLock lk(mu_);
  return phase_ != Phase::kRunning;
}

void Loop::begin() {
  platform::MutexLock lk(mu_);
  phase_ = Phase::kRunning;
}

void Loop::Run(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  {
    platform::UniqueLock lk(mu_);
    if (phase_ != Phase::kRunning) {
      // The loop's own thread, ending it, runs fn at once; another waits
      // until the end is done.
      if (!Here())
        endedCv_.wait(lk.native(), [this]() REQUIRES(mu_) { return phase_ == Phase::kEnded; });
      lk.unlock();
      fn();
      return;
    }
    task->fn = std::move(fn);
    tasks_.push_back(task);
  }
  // Should the loop end before it runs this, end() runs the task instead.
  boost::asio::post(*ioc_, [self = shared_from_this(), task] {
    {
      platform::MutexLock lk(self->mu_);
      if (task->ran) return;
      task->ran = true;
      self->tasks_.remove(task);
    }
    task->fn();
  });
}

void Loop::end() {
  std::list<std::shared_ptr<Task>> left;
  {
    platform::MutexLock lk(mu_);
    phase_ = Phase::kEnding;
    left.swap(tasks_);
    for (auto& t : left) t->ran = true;
  }
  for (auto& t : left) t->fn();
  // Residents may remove themselves (or others) while they end.
  auto residents = std::move(residents_);
  residents_.clear();
  for (auto& [key, r] : residents) r->LoopEnded();
  residents.clear();
  platform::MutexLock lk(mu_);
  phase_ = Phase::kEnded;
  endedCv_.notify_all();
}

LoopScope::LoopScope(boost::asio::io_context& ioc) : loop_(std::make_shared<Loop>(ioc)), prev_(tCurrent) {
  loop_->begin();
  tCurrent = loop_.get();
}

LoopScope::~LoopScope() {
  loop_->end();
  tCurrent = prev_;
}

namespace {

// The fallback loop's context and thread: made on first use, ended at exit
// (the thread's LoopScope ends its residents there).
struct FallbackLoop {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(ioc);
  platform::Mutex mu;
  std::condition_variable cv;  // waits on mu
  std::shared_ptr<Loop> loop GUARDED_BY(mu);
  std::thread thread;

  FallbackLoop() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "tw-stores");
      LoopScope scope(ioc);
      {
        platform::MutexLock lk(mu);
        loop = scope.loop().shared_from_this();
        cv.notify_all();
      }
      ioc.run();
    });
  }
  ~FallbackLoop() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  Loop& get() {
    platform::UniqueLock lk(mu);
    cv.wait(lk.native(), [this]() REQUIRES(mu) { return loop != nullptr; });
    return *loop;
  }
};

}  // namespace

Loop& Fallback() {
  static FallbackLoop f;
  return f.get();
}

}  // namespace platform
