// The service on the cache kind keeps its records across an orderly stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/support.h"

namespace {

using namespace testsupport;

TEST(CacheService, AccessValueSurvivesRestartAfterSigterm) {
  TempDir dir;
  std::map<std::string, std::string> env{{"STORE", "cache"}, {"STOREADDR", dir.file("snapshot")}};
  std::string name = "user" + RandomToken();
  std::string access;
  {
    auto svc = StartService({}, env);
    ASSERT_TRUE(svc);
    ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 200);
    Response r = Get(svc->port, "/authorize/" + name);
    ASSERT_EQ(r.status, 200) << r.body;
    access = r.body;
    ASSERT_EQ(access.size(), 36u);
    svc->process->Signal(SIGTERM);
    ASSERT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(dir.file("snapshot")));

  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  Response r = Get(svc->port, "/authorize/" + name);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, access);
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 409);
}

}  // namespace
