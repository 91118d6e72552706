/*
 * Checks the queue bound and the closing of a worker pool with a single worker. Each test parks
 * that worker in a task that reports its start and then waits on a shared future, so what is
 * submitted next stays queued until the test releases it. Counters and flags then tell which tasks
 * ran.
 */
#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace std::chrono_literals;

// One worker held by a task that waits for a signal.
struct Held {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> started;
};

TEST(WorkerPool, QueuesUpToItsBoundThenRefuses) {
  platform::WorkerPool pool(1, 2);
  Held h;
  std::atomic<int> ran{0};
  platform::WorkerPool::Task first = [&] {
    h.started.set_value();
    h.go.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.Submit(first));
  // Once the first task has started it no longer fills a queue place, so both places are free for
  // the next two submissions.
  h.started.get_future().wait();
  platform::WorkerPool::Task more = [&] { ++ran; };
  EXPECT_TRUE(pool.Submit(more));
  more = [&] { ++ran; };
  EXPECT_TRUE(pool.Submit(more));
  more = [&] { ++ran; };
  EXPECT_FALSE(pool.Submit(more)) << "the queue is full";
  EXPECT_TRUE(more) << "a refused task stays with the caller";
  EXPECT_EQ(pool.threads(), 1);
  h.release.set_value();
  for (int i = 0; i < 200 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(pool.Close(1s));
}

TEST(WorkerPool, CloseDropsQueuedTasksAndWaitsForRunningOnes) {
  platform::WorkerPool pool(1, 8);
  Held h;
  std::atomic<bool> queuedRan{false}, firstDone{false};
  platform::WorkerPool::Task first = [&] {
    h.started.set_value();
    h.go.wait();
    firstDone = true;
  };
  ASSERT_TRUE(pool.Submit(first));
  h.started.get_future().wait();
  platform::WorkerPool::Task queued = [&] { queuedRan = true; };
  ASSERT_TRUE(pool.Submit(queued));
  EXPECT_FALSE(pool.Close(50ms)) << "a task is still running";
  // Runs on another thread because this one must release the held task that Close waits for.
  auto closing = std::async(std::launch::async, [&] { return pool.Close(5s); });
  std::this_thread::sleep_for(20ms);
  h.release.set_value();
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(firstDone);
  EXPECT_FALSE(queuedRan);
  platform::WorkerPool::Task late = [] {};
  EXPECT_FALSE(pool.Submit(late)) << "a closed pool takes nothing";
}

}  // namespace
