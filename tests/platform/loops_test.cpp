#include "platform/loops.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

namespace {

// A thread that runs an io_context as a bound loop until stopped.
struct LoopThread {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(ioc);
  std::promise<platform::Loop*> bound;
  std::thread thread{[this] {
    platform::LoopScope scope(ioc);
    bound.set_value(&scope.loop());
    ioc.run();
  }};
  platform::Loop* loop = bound.get_future().get();
  // Ends the loop; its scope's end runs before join returns.
  void End() {
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  ~LoopThread() { End(); }
};

// Records the thread it ended on; Run from there runs at once.
struct Recorder : platform::Loop::Resident {
  platform::Loop* loop;
  std::thread::id* endedOn;
  int* ranFromEnd;
  Recorder(platform::Loop* l, std::thread::id* on, int* ran) : loop(l), endedOn(on), ranFromEnd(ran) {}
  void LoopEnded() override {
    *endedOn = std::this_thread::get_id();
    EXPECT_TRUE(loop->Ended());
    loop->Run([this] { ++*ranFromEnd; });
  }
};

TEST(Loops, CurrentLoopIsTheBoundOneOnlyOnItsThread) {
  EXPECT_EQ(platform::CurrentLoop(), nullptr);
  LoopThread t;
  std::promise<platform::Loop*> seen;
  boost::asio::post(t.ioc, [&] { seen.set_value(platform::CurrentLoop()); });
  platform::Loop* on = seen.get_future().get();
  EXPECT_EQ(on, t.loop);
  EXPECT_TRUE(on && !on->Here());
  EXPECT_EQ(platform::CurrentLoop(), nullptr);
}

// Run reaches the loop's thread while it runs; after its end, the caller's
// thread; a task posted and not run before the end runs at the end, on the
// loop's thread, once. Residents end on the loop's thread.
TEST(Loops, RunIsExactlyOnceOnTheLoopOrAfterItsEnd) {
  LoopThread t;
  std::promise<std::thread::id> ranOn;
  t.loop->Run([&] { ranOn.set_value(std::this_thread::get_id()); });
  const std::thread::id loopThread = ranOn.get_future().get();
  EXPECT_NE(loopThread, std::this_thread::get_id());

  std::thread::id residentEnded;
  int ranFromEnd = 0;
  std::promise<void> added;
  EXPECT_FALSE(t.loop->Ended());
  t.loop->Run([&] {
    t.loop->Add(&residentEnded, std::make_shared<Recorder>(t.loop, &residentEnded, &ranFromEnd));
    added.set_value();
  });
  added.get_future().get();
  // Held on the loop until after the stop: the task queued behind it does
  // not run through the io_context.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  t.loop->Run([go] { go.wait(); });
  int runs = 0;
  std::thread::id lateOn;
  t.loop->Run([&] {
    ++runs;
    lateOn = std::this_thread::get_id();
  });
  t.ioc.stop();
  release.set_value();
  std::shared_ptr<platform::Loop> keep = t.loop->shared_from_this();
  t.End();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(lateOn, loopThread);
  EXPECT_EQ(residentEnded, loopThread);
  EXPECT_EQ(ranFromEnd, 1) << "Run on the ending loop's thread did not run at once";

  std::thread::id afterOn;
  keep->Run([&] { afterOn = std::this_thread::get_id(); });
  EXPECT_EQ(afterOn, std::this_thread::get_id());
}

TEST(Loops, FallbackIsOneLoopOnAThreadOfItsOwn) {
  platform::Loop& f = platform::Fallback();
  EXPECT_EQ(&platform::Fallback(), &f);
  std::promise<platform::Loop*> seen;
  f.Run([&] { seen.set_value(platform::CurrentLoop()); });
  EXPECT_EQ(seen.get_future().get(), &f);
  EXPECT_FALSE(f.Here());
}

}  // namespace
