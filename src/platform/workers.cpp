#include "platform/workers.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace platform {

namespace {

// The threads of this process now ("Threads:" in /proc/self/status); 1 when
// it cannot be read.
int threadsNow() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 1;
  char line[256];
  int n = 1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      n = std::atoi(line + 8);
      break;
    }
  }
  std::fclose(f);
  return n > 0 ? n : 1;
}

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

int WorkerPool::DefaultThreads(int cores) {
  int n = cores > 0 ? 4 * cores : 8;
  if (n < 8) n = 8;
  rlimit rl{};
  if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // The limit counts every thread of the user; what this process has is
    // the part of that known here.
    long room = static_cast<long>(rl.rlim_cur) - threadsNow();
    if (room < n) n = room > 0 ? static_cast<int>(room) : 0;
  }
  return n;
}

WorkerPool::WorkerPool(int maxThreads, size_t maxQueued) : maxThreads_(maxThreads), maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() {
  std::deque<Task> dropped;
  {
    MutexLock lock(mu_);
    closed_ = true;
    stop_ = true;
    dropped.swap(queue_);
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::Submit(Task& task) noexcept {
  UniqueLock lock(mu_);
  if (closed_ || queue_.size() >= maxQueued_) return false;
  if (maxThreads_ == kDefaultThreads) maxThreads_ = DefaultThreads(UsableCores());
  // With no thread at all one is tried whatever the bound says, so that a
  // pool whose bound left no room still serves when a thread can start.
  if (idle_ == 0 && (static_cast<int>(threads_.size()) < maxThreads_ || threads_.empty())) {
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.emplace_back([this] { run(); });
    } catch (const std::exception& e) {
      // Keep what the pool has. With no thread at all the task is refused,
      // and the next Submit tries once more.
      const int have = static_cast<int>(threads_.size());
      if (have > 0) maxThreads_ = have;
      if (!startFailed_) {
        startFailed_ = true;
        Log(std::string("http: cannot start a worker thread (") + e.what() + "); serving with " +
                      std::to_string(have) + " worker threads");
      }
      if (have == 0) return false;
    }
  }
  try {
    queue_.push_back(std::move(task));
  } catch (...) {
    return false;
  }
  lock.unlock();
  work_.notify_one();
  return true;
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), "tw-worker");
  UniqueLock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      work_.wait(lock.native());
      --idle_;
    }
    if (stop_) return;
    Task t = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    t();
    t = nullptr;  // what the task holds goes before it counts as done
    lock.lock();
    --running_;
    done_.notify_all();
  }
}

bool WorkerPool::Close(std::chrono::milliseconds timeout) {
  std::deque<Task> dropped;
  UniqueLock lock(mu_);
  closed_ = true;
  dropped.swap(queue_);
  bool idle = done_.wait_for(lock.native(), timeout, [this]() REQUIRES(mu_) { return running_ == 0; });
  lock.unlock();
  dropped.clear();
  return idle;
}

int WorkerPool::maxThreads() const {
  MutexLock lock(mu_);
  return maxThreads_;
}

int WorkerPool::threads() const {
  MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

size_t WorkerPool::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace platform
