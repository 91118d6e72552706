// Two service processes on one Redis server hand out the same records.
#include <gtest/gtest.h>

#include "redis/helpers.h"

namespace {

TEST(RedisService, TwoProcessesShareOneServer) {
  redistest::Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  std::map<std::string, std::string> env{{"STORE", "redis"}, {"STOREADDR", s.addr}, {"STOREPASS", s.pass}};
  auto a = testsupport::StartService({}, env);
  auto b = testsupport::StartService({}, env);
  ASSERT_TRUE(a && b);

  const std::string name = "u" + testsupport::RandomToken();
  auto reg = testsupport::Post(a->port, "/users/submit", "username=" + name);
  ASSERT_EQ(reg.status, 200) << reg.raw;
  EXPECT_EQ(testsupport::Post(b->port, "/users/submit", "username=" + name).status, 409);

  auto fromB = testsupport::Get(b->port, "/authorize/" + name);
  ASSERT_EQ(fromB.status, 200) << fromB.raw;
  EXPECT_EQ(fromB.body.size(), 36u);
  auto fromA = testsupport::Get(a->port, "/authorize/" + name);
  ASSERT_EQ(fromA.status, 200) << fromA.raw;
  EXPECT_EQ(fromA.body, fromB.body);
}

}  // namespace
