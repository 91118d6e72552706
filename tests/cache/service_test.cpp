// The service on the cache kind keeps its records across an orderly stop,
// also after a SIGHUP, which reloads and never ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "support/service_checks.h"
#include "support/support.h"

namespace {

using namespace testsupport;

TEST(CacheService, AccessValueSurvivesRestartAfterSigterm) {
  TempDir dir;
  CheckRecordsSurviveRestart({{"STORE", "cache"}, {"STOREADDR", dir.file("snapshot")}}, SIGTERM);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("snapshot")));
}

// A closed terminal sends SIGHUP: the service goes on serving, and what it
// took before and after is in the snapshot of its orderly stop.
TEST(CacheService, SighupLosesNoRecord) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"STORE", "cache"}, {"STOREADDR", dir.file("snapshot")}};
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  const std::string before = "hup" + RandomToken(), after = "hup" + RandomToken();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + before).status, 200);
  Response access = Get(svc->port, "/authorize/" + before);
  ASSERT_EQ(access.status, 200);
  // Each is taken (a line each; the second sent once the first is seen, as
  // two pending ones would be one), and the service serves on.
  auto lines = [&] {
    const std::string out = svc->process->Output();
    int n = 0;
    for (size_t at = out.find("reload (SIGHUP)"); at != std::string::npos; at = out.find("reload (SIGHUP)", at + 1)) ++n;
    return n;
  };
  for (int want = 1; want <= 2; ++want) {
    svc->process->Signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines() < want && svc->process->Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(lines(), want) << svc->process->Output();
  }
  ASSERT_TRUE(svc->process->Running()) << svc->process->Output();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + after).status, 200);
  svc->process->Signal(SIGTERM);
  ASSERT_EQ(svc->process->Wait(), 0) << svc->process->Output();

  svc = StartService({}, env);
  ASSERT_TRUE(svc);
  EXPECT_EQ(Get(svc->port, "/authorize/" + before).body, access.body);
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + before).status, 409);
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + after).status, 409);
}

}  // namespace
