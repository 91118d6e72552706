// Two service processes on the same memcached servers share their records.
#include <gtest/gtest.h>

#include "memcache/helpers.h"
#include "support/support.h"

namespace {

TEST(MemcacheService, TwoProcessesHandOutTheSameAccessValue) {
  std::vector<std::string> servers = mctest::Servers();
  if (servers.size() < 3) GTEST_SKIP() << "TW_MEMCACHE_ADDRS names fewer than 3 memcached servers";
  for (const char* kind : {"memcache", "memcachecluster"}) {
    SCOPED_TRACE(kind);
    std::map<std::string, std::string> env{
        {"STORE", kind}, {"STOREADDR", servers[0]}, {"STOREUSER", servers[1]}, {"STOREPASS", servers[2]}};
    auto one = testsupport::StartService({}, env);
    auto two = testsupport::StartService({}, env);
    ASSERT_TRUE(one && two);
    const std::string user = "u" + testsupport::RandomToken();
    auto reg = testsupport::Post(one->port, "/users/submit", "username=" + user);
    ASSERT_EQ(reg.status, 200) << reg.raw;
    EXPECT_EQ(testsupport::Post(two->port, "/users/submit", "username=" + user).status, 409);

    auto first = testsupport::Get(two->port, "/authorize/" + user);
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_EQ(first.body.size(), 36u);
    auto again = testsupport::Get(one->port, "/authorize/" + user);
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.body, first.body);
  }
}

}  // namespace
