// Two service processes on one MongoDB server share their records.
#include <gtest/gtest.h>

#include "mongo/helpers.h"
#include "support/service_checks.h"

namespace {

TEST(MongoService, TwoProcessesShareOneServer) {
  mongotest::Server server = mongotest::Shared();
  if (server.addr.empty()) GTEST_SKIP() << "TW_MONGO_ADDR is not set: run tests/servers/mongo.sh";
  testsupport::CheckProcessesShareRecords(
      {{"STORE", "mongo"}, {"STOREADDR", server.addr}, {"STOREUSER", server.user}, {"STOREPASS", server.pass}});
}

}  // namespace
