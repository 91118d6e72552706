// The service on the cache kind keeps its records across an orderly stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/service_checks.h"
#include "support/support.h"

namespace {

using namespace testsupport;

TEST(CacheService, AccessValueSurvivesRestartAfterSigterm) {
  TempDir dir;
  CheckRecordsSurviveRestart({{"STORE", "cache"}, {"STOREADDR", dir.file("snapshot")}}, SIGTERM);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("snapshot")));
}

}  // namespace
