// The cache kind's snapshot through the service binary: a snapshot that does
// not decode is kept aside, never replaced; a snapshot that could never be
// written stops the start; one process per snapshot; a snapshot that could
// not be written at the stop makes the exit status say so.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


std::map<std::string, std::string> cacheEnv(const std::string& path) { return faults::StoreEnv("cache", path); }

// A snapshot of 2,000 registrations, written by the service at an orderly
// stop, and the names in it.
struct Snapshot {
  std::string bytes;
  std::vector<std::string> names;
};
const Snapshot& goodSnapshot() {
  static const Snapshot snap = [] {
    Snapshot s;
    TempDir dir;
    auto svc = StartService({}, cacheEnv(dir.file("users.snap")));
    if (!svc) return s;
    {
      faults::RegistrationLoad load(svc->port, 8, 250);
      EXPECT_TRUE(load.WaitForAcks(2000, 60s));
      load.Stop();
      for (const auto& a : load.Acks()) s.names.push_back(a.name);
    }
    svc->process->Signal(SIGTERM);
    EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
    s.bytes = ReadFile(dir.file("users.snap"));
    return s;
  }();
  return snap;
}

std::vector<std::string> damagedFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("users.snap.damaged-", 0) == 0) out.push_back(e.path().string());
  return out;
}

struct Damage {
  const char* name;
  std::string (*apply)(std::string);
  const char* reason;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedSnapshot : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedSnapshot, IsMovedAsideLoggedAndNeverReplaced) {
  const Snapshot& good = goodSnapshot();
  ASSERT_GE(good.names.size(), 2000u);
  TempDir dir;
  const std::string path = dir.file("users.snap");
  const std::string bad = GetParam().apply(good.bytes);
  WriteFile(path, bad);

  auto env = cacheEnv(path);
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  auto moved = damagedFiles(dir.path());
  ASSERT_EQ(moved.size(), 1u) << svc->process->Output();
  EXPECT_EQ(ReadFile(moved[0]), bad);
  // One line: the path, the reason and the new name.
  std::string out = svc->process->Output();
  size_t at = out.find(moved[0]);
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
  EXPECT_NE(line.find(path + " "), std::string::npos) << line;
  EXPECT_NE(line.find(GetParam().reason), std::string::npos) << line;

  // It starts empty, as before, and the stop writes a new snapshot at the
  // path while the damaged one stays as it was.
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + good.names[0]).status, 200);
  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  EXPECT_EQ(ReadFile(moved[0]), bad);
  auto again = StartService({}, env);
  ASSERT_TRUE(again);
  EXPECT_EQ(Post(again->port, "/users/submit", "username=" + good.names[0]).status, 409);
  EXPECT_EQ(damagedFiles(dir.path()), moved) << again->process->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedSnapshot,
    ::testing::Values(
        Damage{"FlippedByte",
               [](std::string b) {
                 b[b.size() / 2] ^= 0x10;
                 return b;
               },
               "checksum mismatch"},
        Damage{"TruncatedByte", [](std::string b) { return b.substr(0, b.size() - 1); }, "checksum mismatch"},
        Damage{"ForeignFile", [](std::string) { return std::string("alice,0f1e2d3c\nbob,4b5a6978\n"); },
               "not a snapshot"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory made by root that only root may write, which uid 65534 may
// enter; its parent is opened up for that.
std::string lockedDir(const TempDir& tmp) {
  ::chmod(tmp.path().c_str(), 0755);
  std::string dir = tmp.file("ro");
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

TEST(CacheSnapshotPath, ThatCanNeverBeWrittenStopsTheStart) {
  auto nobody = faults::AsNobody();
  if (nobody.empty()) GTEST_SKIP() << "needs root to run the service as another user";
  TempDir tmp;
  std::string ro = lockedDir(tmp);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> prefix;
  } cases[] = {
      {"missing directory", tmp.file("no/such/dir/users.snap"), {}},
      {"directory not writable", ro + "/users.snap", nobody},
  };
  for (const auto& c : cases) {
    faults::Exit e = faults::RunService(c.prefix, cacheEnv(c.path));
    EXPECT_EQ(e.status, 2) << c.name << ": " << e.output;
    EXPECT_NE(e.output.find(c.path), std::string::npos) << c.name << ": " << e.output;
    EXPECT_EQ(e.output.find("listening on"), std::string::npos) << c.name << ": " << e.output;
  }
}

TEST(CacheSnapshotPath, OnlyTheFileWritableIsRewrittenInPlace) {
  auto nobody = faults::AsNobody();
  if (nobody.empty()) GTEST_SKIP() << "needs root to run the service as another user";
  TempDir tmp;
  std::string path = lockedDir(tmp) + "/users.snap";
  WriteFile(path, "");
  ASSERT_EQ(::chown(path.c_str(), faults::kNobody, faults::kNobody), 0);

  auto env = cacheEnv(path);
  auto svc = faults::StartServiceAs(nobody, env);
  ASSERT_TRUE(svc);
  const std::string name = "inplace" + RandomToken();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 200);
  // One process per snapshot holds here too (the file itself is locked).
  faults::Exit second = faults::RunService(nobody, env);
  EXPECT_EQ(second.status, 2) << second.output;
  svc->process->Signal(SIGTERM);
  ASSERT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) entries.push_back(e.path().string());
  EXPECT_EQ(entries, std::vector<std::string>{path});
  EXPECT_GT(fs::file_size(path), 0u);

  auto again = faults::StartServiceAs(nobody, env);
  ASSERT_TRUE(again);
  EXPECT_EQ(Post(again->port, "/users/submit", "username=" + name).status, 409);
}

TEST(CacheSnapshotPath, SecondProcessOnOneSnapshotExitsNamingIt) {
  TempDir dir;
  const std::string path = dir.file("users.snap");
  ASSERT_EQ(::symlink(path.c_str(), dir.file("link.snap").c_str()), 0);
  auto first = StartService({}, cacheEnv(path));
  ASSERT_TRUE(first);
  for (const std::string& other : {path, dir.file("link.snap")}) {
    faults::Exit e = faults::RunService({}, cacheEnv(other));
    EXPECT_EQ(e.status, 2) << e.output;
    EXPECT_NE(e.output.find(other), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("listening on"), std::string::npos) << e.output;
  }
  // The first one serves on and keeps its records.
  const std::string name = "first" + RandomToken();
  EXPECT_EQ(Post(first->port, "/users/submit", "username=" + name).status, 200);
  first->process->Signal(SIGTERM);
  ASSERT_EQ(first->process->Wait(), 0) << first->process->Output();
  auto next = StartService({}, cacheEnv(dir.file("link.snap")));
  ASSERT_TRUE(next);
  EXPECT_EQ(Post(next->port, "/users/submit", "username=" + name).status, 409);
}

TEST(CacheSnapshotPath, FailedWriteAtTheStopExitsOne) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string addr;
    bool removeDir;
    int exitStatus;
  } cases[] = {
      // The default kind of address: the start-up line says no snapshot is
      // kept, the service serves, and the stop says that it was not; that
      // was known from the start, so the stop is still a clean one.
      {"directory address", tmp.path(), false, 0},
      // A snapshot that should have been written and was not: records lost.
      {"directory removed while running", tmp.file("gone") + "/users.snap", true, 1},
  };
  fs::create_directory(tmp.file("gone"));
  for (const auto& c : cases) {
    auto svc = StartService({}, cacheEnv(c.addr));
    ASSERT_TRUE(svc) << c.name;
    EXPECT_EQ(svc->process->Output().find("no usable snapshot path") != std::string::npos, !c.removeDir)
        << c.name << ": " << svc->process->Output();
    EXPECT_EQ(Post(svc->port, "/users/submit", "username=lost" + RandomToken()).status, 200);
    if (c.removeDir) fs::remove_all(tmp.file("gone"));
    svc->process->Signal(SIGTERM);
    EXPECT_EQ(svc->process->Wait(), c.exitStatus) << c.name << ": " << svc->process->Output();
    std::string out = svc->process->Output();
    EXPECT_NE(out.find("closing the store failed"), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
