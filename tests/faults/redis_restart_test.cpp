// The Redis server goes away under load and comes back: while it is gone
// every request is answered (an error, never a hang), and once it is back
// the same service process serves again.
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

}  // namespace
