// The cache kind's snapshot at the stop, through the service binary on a
// slow disk (a preloaded library that paces the snapshot's writes): a
// write that takes longer than the stop's limit for a silent store is
// waited for, since it makes progress; a further signal cuts it short with
// status 1 and the former snapshot whole; the temporary files such a write
// leaves are removed at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "faults/faults.h"
#include "storage/cache/codec.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cache = storage::cache;

// A snapshot of users registered and authorized once (a user, an access
// and a token record each), as the service would have written it.
struct Table {
  std::string bytes;
  std::vector<std::string> names;
};
Table makeTable(int users) {
  Table t;
  cache::SnapshotEncoder enc;
  for (int i = 0; i < users; ++i) {
    std::string name = "slow" + std::to_string(i);
    std::string id = RandomToken(8) + "-0000-4000-8000-" + RandomToken(12);
    std::string access = RandomToken(8) + "-0000-4000-8000-" + RandomToken(12);
    enc.Add(name + "/users", id, 0);
    enc.Add(id + "/access", access, 0);
    enc.Add(access + "/token", RandomToken(8) + "-0000-4000-8000-" + RandomToken(12), 0);
    t.names.push_back(name);
  }
  t.bytes = enc.Finish();
  return t;
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".users.snap.tmp-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// The service on the cache kind at path, its snapshot's writes paced so
// that writing bytes of snapshot takes about the given time: longer than
// the 5 seconds that a store without progress gets at the stop.
std::map<std::string, std::string> slowDiskEnv(const std::string& path, size_t bytes, std::chrono::seconds takes) {
  auto env = faults::StoreEnv("cache", path);
  env["LD_PRELOAD"] = TW_SLOW_WRITE_LIB;
  env["TW_SLOW_WRITE_MATCH"] = "/.users.snap.tmp-";
  env["TW_SLOW_WRITE_RATE"] = std::to_string(bytes / static_cast<size_t>(takes.count()));
  // An AddressSanitizer build wants its runtime first; the slow disk goes
  // in front of it on purpose.
  env["ASAN_OPTIONS"] = Env("ASAN_OPTIONS") + ":verify_asan_link_order=0";
  return env;
}

class CacheStop : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = makeTable(kUsers);
    path_ = dir_.file("users.snap");
    WriteFile(path_, table_.bytes);
  }
  static constexpr int kUsers = 20000;
  TempDir dir_;
  std::string path_;
  Table table_;
};

TEST_F(CacheStop, SlowSnapshotWriteIsWaitedForWhileItMakesProgress) {
  auto svc = StartService({}, slowDiskEnv(path_, table_.bytes.size(), 8s));
  ASSERT_TRUE(svc);
  const std::string fresh = "fresh" + RandomToken();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + fresh).status, 200);
  svc->process->Signal(SIGTERM);
  ASSERT_EQ(svc->process->Wait(120s), 0) << svc->process->Output();
  EXPECT_NE(svc->process->Output().find(" stopped\n"), std::string::npos) << svc->process->Output();

  // The new snapshot is whole: every record of the old one and the new one.
  std::vector<cache::SnapshotRecord> records;
  std::string why;
  ASSERT_TRUE(cache::DecodeSnapshot(ReadFile(path_), &records, &why)) << why;
  EXPECT_EQ(records.size(), 3u * kUsers + 1);
  EXPECT_TRUE(tempFiles(dir_.path()).empty());
  auto again = StartService({}, faults::StoreEnv("cache", path_));
  ASSERT_TRUE(again);
  for (const std::string& name : {fresh, table_.names.front(), table_.names.back()})
    EXPECT_EQ(Post(again->port, "/users/submit", "username=" + name).status, 409) << name;
}

TEST_F(CacheStop, FurtherSignalCutsTheWriteShortAndKeepsTheOldSnapshot) {
  auto svc = StartService({}, slowDiskEnv(path_, table_.bytes.size(), 30s));
  ASSERT_TRUE(svc);
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=lost" + RandomToken()).status, 200);
  svc->process->Signal(SIGTERM);
  // The second signal comes once the new snapshot is being written.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (tempFiles(dir_.path()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(tempFiles(dir_.path()).empty()) << svc->process->Output();
  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(60s), 1) << svc->process->Output();
  EXPECT_NE(svc->process->Output().find("cut closing the store short"), std::string::npos)
      << svc->process->Output();
  EXPECT_EQ(ReadFile(path_), table_.bytes);
  // What the cut-short write left is removed at the next start, which has
  // every record of the old snapshot.
  ASSERT_FALSE(tempFiles(dir_.path()).empty());
  auto again = StartService({}, faults::StoreEnv("cache", path_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(tempFiles(dir_.path()).empty()) << again->process->Output();
  EXPECT_EQ(Post(again->port, "/users/submit", "username=" + table_.names.back()).status, 409);
}

}  // namespace

TEST(CacheStart, RemovesOnlyTheLeftoverTempFilesOfItsSnapshot) {
  TempDir dir;
  const std::string path = dir.file("users.snap");
  struct Entry {
    std::string name;
    bool removed;
  } entries[] = {
      {".users.snap.tmp-4242-0", true},  // what a killed write leaves
      {".users.snap.tmp-1-17", true},
      {".users.snap.tmp-4242-0.keep", false},
      {".users.snap.tmp-abc-0", false},
      {".users.snap.tmp-", false},
      {"users.snap.tmp-4242-0", false},
      {".other.snap.tmp-4242-0", false},
      {".users.snap.damaged-1700000000", false},
      {"users.snap.lock", false},
  };
  for (const Entry& e : entries) WriteFile(dir.file(e.name), "partial");
  // Only regular files: a directory under the name stays, as does what a
  // link under it points to.
  fs::create_directory(dir.file(".users.snap.tmp-7-7"));
  WriteFile(dir.file("target"), "kept");
  fs::create_symlink(dir.file("target"), dir.file(".users.snap.tmp-8-8"));

  auto svc = StartService({}, faults::StoreEnv("cache", path));
  ASSERT_TRUE(svc);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.file(e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir.file(".users.snap.tmp-7-7")));
  EXPECT_TRUE(fs::is_symlink(dir.file(".users.snap.tmp-8-8")));
  EXPECT_EQ(ReadFile(dir.file("target")), "kept");
  // One line, naming the snapshot and the count.
  const std::string out = svc->process->Output();
  size_t at = out.find("removed 2 temporary file");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("removed", at + 1), std::string::npos) << out;
  EXPECT_NE(out.find(path), std::string::npos) << out;

  // The store works on: its own stop leaves no temporary file either.
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=after" + RandomToken()).status, 200);
  svc->process->Signal(SIGTERM);
  ASSERT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  EXPECT_TRUE(fs::exists(path));
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.file(e.name)), !e.removed) << e.name;
}
