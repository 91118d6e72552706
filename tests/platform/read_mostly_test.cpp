#include "platform/read_mostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Readers on more threads than the lock has slots (so some share one) read
// a pair that an exclusive holder changes in two steps: no reader ever sees
// one step without the other, and the holder gets in between them.
TEST(ReadMostlyMutex, ConcurrentReadersNeverSeeAHalfWrite) {
  platform::ReadMostlyMutex mu;
  struct Pair {
    int a = 0, b = 0;
  } pair;
  constexpr int kReaders = 70, kReads = 1000;
  std::atomic<int> torn{0}, readersLeft{kReaders};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        platform::ReaderLock lock(mu);
        // The second step first: a writer inside, or one that gets in
        // during the yield, leaves the first step ahead of it.
        const int b = pair.b;
        std::this_thread::yield();
        if (pair.a != b) ++torn;
      }
      --readersLeft;
    });
  int writes = 0;
  while (readersLeft.load() > 0 || writes == 0) {
    platform::MutexLock lock(mu);
    ++pair.a;
    std::this_thread::yield();
    ++pair.b;
    ++writes;
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pair.a, writes);
  EXPECT_EQ(pair.b, writes);
}

TEST(ThreadNumber, OnePerThreadAndKept) {
  const size_t mine = platform::ThreadNumber();
  EXPECT_EQ(platform::ThreadNumber(), mine);
  std::set<size_t> seen{mine};
  for (int i = 0; i < 4; ++i) {
    size_t other = 0;
    std::thread([&] { other = platform::ThreadNumber(); }).join();
    EXPECT_TRUE(seen.insert(other).second) << other;
  }
}

}  // namespace
