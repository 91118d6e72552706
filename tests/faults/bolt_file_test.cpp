// A damaged or truncated bolt (LMDB) file through the service binary: the
// start refuses it with exit status 2 and a message naming the file, never a
// signal, and leaves no "<file>-lock" behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kPage = 4096;


// A bolt file with 3,000 registered users (and their access values for
// every other one), written by the service.
const std::string& goodFile() {
  static const std::string bytes = [] {
    TempDir dir;
    auto svc = StartService({}, faults::StoreEnv("bolt", dir.file("users.db")));
    if (!svc) return std::string();
    {
      faults::RegistrationLoad load(svc->port, 8, 375);
      EXPECT_TRUE(load.WaitForAcks(3000, 120s));
      load.Stop();
    }
    svc->process->Signal(SIGTERM);
    EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
    return ReadFile(dir.file("users.db"));
  }();
  return bytes;
}

// The meta record starts after a 16-byte page header: magic at 0, last page
// number at 120.
constexpr size_t kMeta = 16;

struct Damage {
  const char* name;
  std::string (*apply)(std::string);
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedBoltFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedBoltFile, IsRefusedNamingTheFile) {
  const std::string& good = goodFile();
  ASSERT_GT(good.size(), 200000u);
  TempDir dir;
  const std::string path = dir.file("users.db");
  WriteFile(path, GetParam().apply(good));
  faults::Exit e = faults::RunService({}, faults::StoreEnv("bolt", path));
  EXPECT_EQ(e.status, 2) << e.output;
  EXPECT_NE(e.output.find(path), std::string::npos) << e.output;
  EXPECT_EQ(e.output.find("listening on"), std::string::npos) << e.output;
  EXPECT_FALSE(fs::exists(path + "-lock"));
  EXPECT_EQ(ReadFile(path), GetParam().apply(good));  // left as it was
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedBoltFile,
    ::testing::Values(Damage{"Truncated200000", [](std::string b) { return b.substr(0, 200000); }},
                      Damage{"Truncated8192", [](std::string b) { return b.substr(0, 8192); }},
                      Damage{"TruncatedInsideMeta", [](std::string b) { return b.substr(0, 100); }},
                      Damage{"BothMagicsFlipped",
                             [](std::string b) {
                               b[kMeta] ^= 0x01;
                               b[kPage + kMeta] ^= 0x01;
                               return b;
                             }},
                      Damage{"OneMetaFlipped",
                             [](std::string b) {
                               b[kPage + kMeta + 4] ^= 0x40;  // version
                               return b;
                             }},
                      Damage{"LastPageBeyondTheFile",
                             [](std::string b) {
                               for (size_t meta : {kMeta, kPage + kMeta}) b[meta + 120 + 3] ^= 0x01;
                               return b;
                             }},
                      Damage{"PageSizeFlipped",
                             [](std::string b) {
                               b[kMeta + 24 + 1] ^= 0x02;
                               return b;
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// 1% of the bytes of the data pages flipped at random: LMDB keeps no
// checksums, so not every such change can be seen, but the structure that
// LMDB would follow (page numbers, node offsets, sizes) is checked at open.
// Either way the process must not die: it refuses the file naming it, or it
// serves and answers.
TEST(DamagedBoltFile, FlippedDataBytesNeverKillTheStart) {
  const std::string& good = goodFile();
  ASSERT_GT(good.size(), 2 * kPage);
  int refused = 0, served = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    std::string bad = good;
    std::uniform_int_distribution<size_t> at(2 * kPage, bad.size() - 1);
    for (size_t i = 0; i < (bad.size() - 2 * kPage) / 100; ++i) bad[at(rng)] ^= static_cast<char>(1 + rng() % 255);
    TempDir dir;
    const std::string path = dir.file("users.db");
    WriteFile(path, bad);
    auto env = faults::StoreEnv("bolt", path);
    env["PORT"] = std::to_string(FreePort());
    Process p({kServiceBinary}, env);
    int port = std::atoi(env["PORT"].c_str());
    bool up = false;
    for (int i = 0; i < 100 && !up && p.Running(); ++i) {
      up = WaitForPort(port, 100ms);
    }
    if (!up) {
      int status = p.Wait(10s);
      EXPECT_EQ(status, 2) << "seed " << seed << ": " << p.Output();
      EXPECT_NE(p.Output().find(path), std::string::npos) << p.Output();
      EXPECT_FALSE(fs::exists(path + "-lock")) << "seed " << seed;
      ++refused;
      continue;
    }
    ++served;
    EXPECT_EQ(Get(port, "/users/register").status, 200) << "seed " << seed;
    EXPECT_TRUE(p.Running()) << "seed " << seed << ": " << p.Output();
  }
  RecordProperty("refused", refused);
  RecordProperty("served", served);
  std::printf("flipped data bytes: %d of 8 files refused at open, %d served\n", refused, served);
}

TEST(BoltFilePermissions, RefusalNamesTheFile) {
  auto nobody = faults::AsNobody();
  if (nobody.empty()) GTEST_SKIP() << "needs root to run the service as another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string dir = tmp.file("ro");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The file may be written, but "<file>-lock" cannot be made beside it.
  const std::string path = dir + "/users.db";
  WriteFile(path, "");
  ASSERT_EQ(::chown(path.c_str(), faults::kNobody, faults::kNobody), 0);
  faults::Exit e = faults::RunService(nobody, faults::StoreEnv("bolt", path));
  EXPECT_EQ(e.status, 2) << e.output;
  EXPECT_NE(e.output.find(path + "-lock: permission denied"), std::string::npos) << e.output;
  // And a file it may not open at all.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ::chmod(path.c_str(), 0600);
  e = faults::RunService(nobody, faults::StoreEnv("bolt", path));
  EXPECT_EQ(e.status, 2) << e.output;
  EXPECT_NE(e.output.find(path + ": permission denied"), std::string::npos) << e.output;
}

}  // namespace
