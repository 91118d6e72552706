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

}  // namespace
