// The Redis server goes away under load and comes back: while it is gone
// every request is answered (an error, never a hang), and once it is back
// the same service process serves again. The failures its answers hide are
// logged, a line per kind at most every 10 s.
#include <gtest/gtest.h>

#include <csignal>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(RedisOutage, ErrorsDuringOutageThenServesAgain) {
  int redisPort = FreePort();
  auto redis = faults::StartRedis(redisPort);
  ASSERT_TRUE(redis);
  auto svc = StartService({}, faults::StoreEnv("redis", "127.0.0.1:" + std::to_string(redisPort)));
  ASSERT_TRUE(svc);
  const std::string before = "before" + RandomToken();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + before).status, 200);
  ASSERT_EQ(Get(svc->port, "/authorize/" + before).status, 200);

  // A load that runs through the outage; it must never see a request go
  // unanswered. Refused connections to Redis fail at once, so the store's
  // 10 s connect timeout is the longest any answer may take.
  faults::RegistrationLoad load(svc->port, 4, 100000);
  ASSERT_TRUE(load.WaitForAcks(50, 20s));
  redis->Signal(SIGKILL);
  redis->Wait();

  for (int i = 0; i < 20; ++i) {
    faults::Timed sub = faults::TimedRequest(svc->port, faults::SubmitRequest("outage" + RandomToken()), 15s);
    EXPECT_EQ(sub.resp.status, 500) << sub.resp.raw;
    faults::Timed auth = faults::TimedRequest(svc->port, faults::GetRequest("/authorize/" + before), 15s);
    EXPECT_TRUE(auth.resp.status == 500 || auth.resp.status == 403) << auth.resp.raw;
    EXPECT_LT(sub.took, 11s);
    EXPECT_LT(auth.took, 11s);
  }
  // The routes that need no store keep answering.
  EXPECT_EQ(Get(svc->port, "/users/register").status, 200);

  redis = faults::StartRedis(redisPort);
  ASSERT_TRUE(redis);
  // The first call after the outage may still fail on the dead connection;
  // the one after reconnects.
  const std::string after = "after" + RandomToken();
  int status = 0;
  for (int i = 0; i < 5 && status != 200; ++i) {
    status = Post(svc->port, "/users/submit", "username=" + after).status;
    if (status != 200) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 200);
  Response a = Get(svc->port, "/authorize/" + after);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Get(svc->port, "/authorize/" + after).body, a.body);

  load.Stop();
  auto statuses = load.Statuses();
  EXPECT_EQ(statuses[0], 0) << "requests of the load left unanswered";
  EXPECT_TRUE(svc->process->Running());
}

// With the store gone, a registered user gets the fixed 403 "unknown user"
// and a registration 500; each kind of failure is in the log at once, and
// then at most once per 10 s, however many requests fail.
TEST(RedisOutage, HiddenFailuresAreLoggedRateLimited) {
  int redisPort = FreePort();
  auto redis = faults::StartRedis(redisPort);
  ASSERT_TRUE(redis);
  auto svc = StartService({}, faults::StoreEnv("redis", "127.0.0.1:" + std::to_string(redisPort)));
  ASSERT_TRUE(svc);
  const std::string name = "logged" + RandomToken();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 200);
  ASSERT_EQ(Get(svc->port, "/authorize/" + name).status, 200);
  redis->Signal(SIGKILL);
  redis->Wait();

  const auto start = std::chrono::steady_clock::now();
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    Response a = Get(svc->port, "/authorize/" + name);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "unknown user\n");
    EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + name + "x").status, 500);
  }
  const auto tookSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string out = svc->process->Output();
  for (const char* kind : {"authorization: the user record could not be read, answered 403 \"unknown user\": ",
                           "registration: the user record could not be read, answered 500: "}) {
    int lines = 0;
    for (size_t at = out.find(kind); at != std::string::npos; at = out.find(kind, at + 1)) ++lines;
    EXPECT_GE(lines, 1) << kind << "\n" << out;
    // One at once, then one per 10 s of the run at most.
    EXPECT_LE(lines, 1 + tookSeconds.count() / 10 + 1) << kind << "\n" << out;
  }
  EXPECT_TRUE(svc->process->Running());
}

}  // namespace
