// The cache kind's timed snapshot through the service binary: with
// TARNWICK_CACHE_SNAPSHOT_INTERVAL set, a snapshot is written in the
// background while registrations go on, so a kill -9 loses at most what came
// after the last one; a value that is not a duration stops the start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// What tells one snapshot file from the next: each write renames a new file
// over the old one.
struct FileState {
  bool exists = false;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};
FileState stateOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Waits until the file at path is no longer in state from; its new state.
FileState waitForChange(const std::string& path, const FileState& from, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    FileState now = stateOf(path);
    if (!(now == from) || std::chrono::steady_clock::now() > deadline) return now;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(CacheSnapshotInterval, KillAfterATimedSnapshotKeepsEverythingAcknowledgedBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("users.snap");
  auto env = faults::StoreEnv("cache", path);
  env["TARNWICK_CACHE_SNAPSHOT_INTERVAL"] = "100ms";
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);

  // Registrations go on all the time; what was acknowledged by a moment
  // must be in every snapshot begun after it. A write that ends after that
  // moment may have begun before it, so two changes of the file are waited
  // for: the second write began after the first had ended.
  faults::RegistrationLoad load(svc->port, 8, 100000);
  ASSERT_TRUE(load.WaitForAcks(500, 60s));
  const std::vector<faults::RegistrationLoad::Ack> before = load.Acks();
  FileState seen = stateOf(path);
  for (int change = 0; change < 2; ++change) {
    FileState next = waitForChange(path, seen, 60s);
    ASSERT_FALSE(next == seen) << "no timed snapshot within 60 s\n" << svc->process->Output();
    seen = next;
  }
  svc->process->Signal(SIGKILL);
  svc->process->Wait();
  load.Stop();

  auto again = StartService({}, faults::StoreEnv("cache", path));
  ASSERT_TRUE(again);
  size_t authorized = 0;
  for (const auto& a : before) {
    ASSERT_EQ(Post(again->port, "/users/submit", "username=" + a.name).status, 409) << a.name;
    if (a.access.empty()) continue;
    ++authorized;
    Response r = Get(again->port, "/authorize/" + a.name);
    EXPECT_EQ(r.status, 200) << a.name;
    EXPECT_EQ(r.body, a.access) << a.name;
  }
  EXPECT_GT(authorized, 0u);
}

TEST(CacheSnapshotInterval, ValueThatIsNotADurationStopsTheStart) {
  TempDir dir;
  for (const char* value : {"soon", "-1s", "10"}) {
    auto env = faults::StoreEnv("cache", dir.file("users.snap"));
    env["TARNWICK_CACHE_SNAPSHOT_INTERVAL"] = value;
    faults::Exit e = faults::RunService({}, env);
    EXPECT_EQ(e.status, 2) << value << ": " << e.output;
    EXPECT_NE(e.output.find("TARNWICK_CACHE_SNAPSHOT_INTERVAL"), std::string::npos) << value << ": " << e.output;
    EXPECT_EQ(e.output.find("listening on"), std::string::npos) << value << ": " << e.output;
  }
}

}  // namespace
