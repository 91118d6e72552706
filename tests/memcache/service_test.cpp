// Two service processes on the same memcached servers share their records.
#include <gtest/gtest.h>

#include "memcache/helpers.h"
#include "support/service_checks.h"
#include "support/support.h"

namespace {

TEST(MemcacheService, TwoProcessesHandOutTheSameAccessValue) {
  std::vector<std::string> servers = mctest::Servers();
  if (servers.size() < 3) GTEST_SKIP() << "TW_MEMCACHE_ADDRS names fewer than 3 memcached servers";
  for (const char* kind : {"memcache", "memcachecluster"}) {
    SCOPED_TRACE(kind);
    std::map<std::string, std::string> env{
        {"STORE", kind}, {"STOREADDR", servers[0]}, {"STOREUSER", servers[1]}, {"STOREPASS", servers[2]}};
    testsupport::CheckProcessesShareRecords(env);
  }
}

// A user record's item key is "<name>/users", within memcached's 250
// bytes: a name of 244 bytes registers and is authorized; one of 245 is
// refused by the client before anything is sent (500), and stays refused.
TEST(MemcacheService, LongestNameIs244Bytes) {
  std::vector<std::string> servers = mctest::Servers();
  if (servers.size() < 3) GTEST_SKIP() << "TW_MEMCACHE_ADDRS names fewer than 3 memcached servers";
  for (const char* kind : {"memcache", "memcachecluster"}) {
    SCOPED_TRACE(kind);
    auto svc = testsupport::StartService(
        {}, {{"STORE", kind}, {"STOREADDR", servers[0]}, {"STOREUSER", servers[1]}, {"STOREPASS", servers[2]}});
    ASSERT_TRUE(svc);
    std::string name = "l" + testsupport::RandomToken(12);
    name.resize(244, 'x');
    EXPECT_EQ(testsupport::Post(svc->port, "/users/submit", "username=" + name).status, 200);
    testsupport::Response access = testsupport::Get(svc->port, "/authorize/" + name);
    EXPECT_EQ(access.status, 200);
    EXPECT_EQ(access.body.size(), 36u);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(testsupport::Post(svc->port, "/users/submit", "username=" + name + "y").status, 500);
    EXPECT_EQ(testsupport::Get(svc->port, "/authorize/" + name + "y").status, 403);
  }
}

}  // namespace
