// Two service processes on one S3 server share their records.
#include <gtest/gtest.h>

#include "support/service_checks.h"
#include "support/support.h"

namespace {

TEST(MinioService, TwoProcessesShareOneServer) {
  std::string endpoint = testsupport::Env("TW_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "TW_S3_ENDPOINT is not set (tests/servers/s3rver.sh starts a server)";
  // The user names of the check are valid bucket names: lower case, 13 characters.
  testsupport::CheckProcessesShareRecords({{"STORE", "minio"},
                                           {"STOREADDR", endpoint},
                                           {"STOREUSER", testsupport::Env("TW_S3_ACCESS_KEY")},
                                           {"STOREPASS", testsupport::Env("TW_S3_SECRET_KEY")}});
}

}  // namespace
