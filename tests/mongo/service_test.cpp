// The service with STORE=mongo: registration and authorization end to end.
#include <gtest/gtest.h>

#include "mongo/helpers.h"

namespace {

TEST(MongoService, RegistersAndAuthorizes) {
  mongotest::Server server = mongotest::Shared();
  if (server.addr.empty()) GTEST_SKIP() << "TW_MONGO_ADDR is not set: run tests/servers/mongo.sh";
  auto svc = testsupport::StartService(
      {}, {{"STORE", "mongo"}, {"STOREADDR", server.addr}, {"STOREUSER", server.user}, {"STOREPASS", server.pass}});
  ASSERT_TRUE(svc);
  std::string name = "user" + testsupport::RandomToken();
  EXPECT_EQ(testsupport::Post(svc->port, "/users/submit", "username=" + name).status, 200);
  EXPECT_EQ(testsupport::Post(svc->port, "/users/submit", "username=" + name).status, 409);
  auto first = testsupport::Get(svc->port, "/authorize/" + name);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body.size(), 36u);
  EXPECT_EQ(testsupport::Get(svc->port, "/authorize/" + name).body, first.body);
  EXPECT_EQ(testsupport::Get(svc->port, "/authorize/nobody" + testsupport::RandomToken()).status, 403);
  // The password never shows in what the service writes.
  EXPECT_EQ(svc->process->Output().find(server.pass), std::string::npos);
}

}  // namespace
