// Two service processes on one Redis server hand out the same records.
#include <gtest/gtest.h>

#include "redis/helpers.h"
#include "support/service_checks.h"

namespace {

TEST(RedisService, TwoProcessesShareOneServer) {
  redistest::Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  std::map<std::string, std::string> env{{"STORE", "redis"}, {"STOREADDR", s.addr}, {"STOREPASS", s.pass}};
  testsupport::CheckProcessesShareRecords(env);
}

}  // namespace
