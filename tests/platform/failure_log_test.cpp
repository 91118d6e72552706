// The rate-limited failure lines, on a clock the test moves.
#include "platform/failure_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All steps share one log, so their order matters. The steps e2 and e3 fall inside the interval
// that e1 opened and are hidden, so e4, exactly 10 s after e1, is shown with a count of 2. That
// count starts again with each shown line: e6 reports just e5, and e7, again exactly one interval
// later, reports nothing.
TEST(FailureLog, FirstAtOnceThenOnePerIntervalWithTheCountNotShown) {
  Clock::time_point now{};
  // The lambda holds now by reference, so the assignment in the loop is the time that the next
  // Note reads.
  platform::FailureLog log(10s, [&] { return now; });
  const char* a = "reading failed, answered 403";
  const char* b = "writing failed, answered 500";
  struct Step {
    std::chrono::milliseconds at;  // the clock
    const char* kind;
    const char* error;
    std::optional<std::string> line;
  } steps[] = {
      {0ms, a, "e1", std::string(a) + ": e1"},
      {1ms, a, "e2", std::nullopt},
      {9999ms, a, "e3", std::nullopt},
      {9999ms, b, "w1", std::string(b) + ": w1"},  // kinds are limited apart
      {10000ms, a, "e4", std::string(a) + ": e4 (2 more not shown since the last such line)"},
      {10001ms, a, "e5", std::nullopt},
      {10001ms, b, "w2", std::nullopt},
      {60000ms, a, "e6", std::string(a) + ": e6 (1 more not shown since the last such line)"},
      {60000ms, b, "w3", std::string(b) + ": w3 (1 more not shown since the last such line)"},
      {70000ms, a, "e7", std::string(a) + ": e7"},  // nothing hidden since
  };
  for (const Step& s : steps) {
    now = Clock::time_point(s.at);
    EXPECT_EQ(log.Note(s.kind, s.error), s.line) << s.at.count() << " " << s.error;
  }
}

// Failures from many threads at once: one line, every other one counted.
TEST(FailureLog, ConcurrentReportsAreEachShownOrCounted) {
  // Atomic, since the log may read this clock from all eight threads.
  std::atomic<int64_t> nowMs{0};
  platform::FailureLog log(10s, [&] { return Clock::time_point(std::chrono::milliseconds(nowMs.load())); });
  std::atomic<int> shown{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The condition tests whether Note returned a line at all. The clock stands at 0 for all 8 *
      // 1000 calls, so one is shown and 7999 are counted.
      for (int i = 0; i < 1000; ++i)
        if (log.Note("k", "e")) ++shown;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shown.load(), 1);
  // Set only after the joins, so the next call is the first one past the interval.
  nowMs = 10000;
  EXPECT_EQ(log.Note("k", "e"), "k: e (7999 more not shown since the last such line)");
}

}  // namespace
