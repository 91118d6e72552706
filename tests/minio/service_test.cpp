// Registration and authorization through the service binary with its records
// in the S3 server.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(MinioServiceTest, RegisterAndAuthorize) {
  std::string endpoint = testsupport::Env("TW_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "TW_S3_ENDPOINT is not set (tests/servers/s3rver.sh starts a server)";
  auto svc = testsupport::StartService({}, {{"STORE", "minio"},
                                            {"STOREADDR", endpoint},
                                            {"STOREUSER", testsupport::Env("TW_S3_ACCESS_KEY")},
                                            {"STOREPASS", testsupport::Env("TW_S3_SECRET_KEY")}});
  ASSERT_NE(svc, nullptr);

  // User names are bucket names here: lower case, 3 characters or more.
  std::string name = "user" + testsupport::RandomToken(10);
  EXPECT_EQ(testsupport::Get(svc->port, "/authorize/" + name).status, 403);
  auto first = testsupport::Post(svc->port, "/users/submit", "username=" + name);
  EXPECT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(testsupport::Post(svc->port, "/users/submit", "username=" + name).status, 409);

  auto auth = testsupport::Get(svc->port, "/authorize/" + name);
  ASSERT_EQ(auth.status, 200) << auth.raw;
  EXPECT_EQ(auth.body.size(), 36u);
  auto again = testsupport::Get(svc->port, "/authorize/" + name);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, auth.body);
  EXPECT_EQ(svc->process->Output().find(testsupport::Env("TW_S3_SECRET_KEY", "\x01none")), std::string::npos);
}

}  // namespace
