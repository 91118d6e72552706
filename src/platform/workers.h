// Worker threads for work that may block (a store call that waits on a disk
// flush or the network), so that it never holds the threads that serve
// event loops.
//
// The pool has a fixed bound: at most maxThreads threads, started one at a
// time as tasks find no idle worker, and a queue of at most maxQueued tasks
// beyond them. Submit refuses a task (false) rather than wait or grow past
// that; what a refusal means is the caller's (the HTTP server answers 503).
// A pool made with kDefaultThreads takes DefaultThreads(UsableCores()) as
// its bound at its first task, so that the bound leaves room for the
// threads the process started before (an event loop's) under a task limit.
//
// A thread that cannot be started (a pid or task limit such as RLIMIT_NPROC,
// a container's pids limit) does not end the process: the failure is logged
// once and the pool keeps the threads it has, and no more are tried. A pool
// that has no thread at all refuses tasks and tries again at the next one.
//
// Concurrency: every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace platform {

// The CPUs this process may run on (taskset, cgroup cpusets), which can be
// fewer than the machine has; at least 1.
int UsableCores();

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Four threads per usable core, at least 8, and no more than the
  // RLIMIT_NPROC allowance leaves beside the threads this process has.
  static int DefaultThreads(int cores);
  static constexpr size_t kDefaultQueue = 4096;
  // As maxThreads: DefaultThreads(UsableCores()), taken at the first task.
  static constexpr int kDefaultThreads = -1;

  WorkerPool(int maxThreads, size_t maxQueued);
  // Drops the tasks still queued and joins the threads (a task that is
  // running is waited for).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task for a worker. False, with task not taken, when the queue is
  // full, the pool is closed, or there is no worker and none can be started.
  // Never throws.
  bool Submit(Task& task) noexcept;

  // Refuses further tasks, drops those still queued (destroying them on
  // this thread) and waits up to timeout for the running ones to return.
  // True when no task is running any more.
  bool Close(std::chrono::milliseconds timeout);

  int threads() const;
  // Tasks waiting for a worker.
  size_t queued() const;
  int maxThreads() const;

 private:
  void run();

  // Guards the queue, the threads and the counts below: Submit and Close run
  // on any thread (an I/O thread, the one that stops the server), and each
  // worker takes its next task under it.
  mutable Mutex mu_;
  std::condition_variable work_;  // a task was queued, or the pool stops
  std::condition_variable done_;  // a task returned
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  int maxThreads_ GUARDED_BY(mu_);
  const size_t maxQueued_;
  int idle_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool startFailed_ GUARDED_BY(mu_) = false;  // logged already
};

}  // namespace platform
