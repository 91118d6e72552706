// The time limits' steps, on a clock the test sets, and the sweep's list.
#include "http/deadlines.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

TEST(ConnDeadline, EachStepHasItsLimit) {
  http::TimeLimits limits;
  limits.header = 100ms;
  limits.idle = 1000ms;
  limits.write = 50ms;
  http::Sweep::Entry e;
  http::ConnDeadline d(limits, &e);

  // A new connection: its head's clock runs from the accept.
  d.RequestBegins(10, false, true);
  d.Waiting(10, false, false, true);
  EXPECT_EQ(e.deadline, 110);
  EXPECT_EQ(e.limit, http::Limit::kHeader);
  d.FirstBytes(40);  // already running: unchanged
  d.Waiting(40, true, false, true);
  EXPECT_EQ(e.deadline, 110);
  d.Waiting(60, true, true, true);  // in the body: none
  EXPECT_EQ(e.deadline, 0);
  d.Clear();
  d.WriteWaits(70);
  EXPECT_EQ(e.deadline, 120);
  EXPECT_EQ(e.limit, http::Limit::kWrite);
  d.WriteDone();
  EXPECT_EQ(e.deadline, 0);

  // Kept alive, waiting for the next request: idle; its head's clock runs
  // from its first byte.
  d.RequestBegins(200, false, false);
  d.Waiting(200, false, false, false);
  EXPECT_EQ(e.deadline, 1200);
  EXPECT_EQ(e.limit, http::Limit::kIdle);
  d.FirstBytes(700);
  d.Waiting(700, true, false, false);
  EXPECT_EQ(e.deadline, 800);
  EXPECT_EQ(e.limit, http::Limit::kHeader);

  // Pipelined after the previous one: from the end of that one.
  d.RequestBegins(900, true, false);
  d.Waiting(930, true, false, false);
  EXPECT_EQ(e.deadline, 1000);
}

TEST(ConnDeadline, LimitsNotSetGiveNone) {
  http::TimeLimits limits;
  limits.idle = 500ms;
  http::Sweep::Entry e;
  http::ConnDeadline d(limits, &e);
  d.RequestBegins(10, false, true);
  d.Waiting(10, false, false, true);  // no header limit: a new connection waits under idle
  EXPECT_EQ(e.deadline, 510);
  EXPECT_EQ(e.limit, http::Limit::kIdle);
  d.FirstBytes(20);
  d.Waiting(20, true, false, true);
  EXPECT_EQ(e.deadline, 0);
  d.WriteWaits(30);
  EXPECT_EQ(e.deadline, 0);
  EXPECT_FALSE(d.writeLimited());
}

TEST(Sweep, ExpiresOnlyThosePastTheirDeadline) {
  http::Sweep sweep;
  std::vector<http::Sweep::Entry> entries(4);
  for (auto& e : entries) sweep.Link(&e);
  entries[0].deadline = 100;
  entries[1].deadline = 0;
  entries[2].deadline = 50;
  entries[3].deadline = 200;
  sweep.Unlink(&entries[3]);  // gone: never expires
  std::vector<http::Sweep::Entry*> expired;
  sweep.Expire(100, [&](http::Sweep::Entry* e) { expired.push_back(e); });
  EXPECT_EQ(expired, (std::vector<http::Sweep::Entry*>{&entries[2], &entries[0]}));
  EXPECT_EQ(entries[0].deadline, 0);
  EXPECT_EQ(entries[2].deadline, 0);
  expired.clear();
  sweep.Expire(1000, [&](http::Sweep::Entry* e) { expired.push_back(e); });
  EXPECT_TRUE(expired.empty());
  for (int i : {0, 1, 2}) sweep.Unlink(&entries[i]);
}

TEST(Sweep, LooksATenthOfTheShortestLimitBetween10msAnd1s) {
  struct Case {
    std::chrono::milliseconds header, idle, write, every;
  } cases[] = {
      {0ms, 120000ms, 30000ms, 1000ms},
      {10000ms, 0ms, 0ms, 1000ms},
      {0ms, 2000ms, 0ms, 200ms},
      {50ms, 0ms, 3000ms, 10ms},
  };
  for (const auto& c : cases) {
    http::TimeLimits l;
    l.header = c.header;
    l.idle = c.idle;
    l.write = c.write;
    EXPECT_EQ(http::Sweep::Every(l), c.every) << c.header.count() << " " << c.idle.count() << " " << c.write.count();
  }
}
