// The leveldb directory loses its write permission under a registration
// load, through the service binary run as an unprivileged user (root passes
// every permission check): writes then fail with 500 while reads go on, and
// once the fault ends the store comes back by itself, with nothing
// acknowledged lost. Where the engine could not be reopened at all, reads
// bring it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The directory and everything in it.
void chmodAll(const std::string& dir, fs::perms perms, fs::perm_options how) {
  fs::permissions(dir, perms, how);
  for (const auto& e : fs::recursive_directory_iterator(dir)) fs::permissions(e.path(), perms, how);
}

void forManifests(const std::string& dir, mode_t mode) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("MANIFEST-")) n += ::chmod(e.path().c_str(), mode) == 0;
  ASSERT_GT(n, 0) << "no manifest in " << dir;
}

size_t countLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A leveldb directory the service may write, and the command prefix that
// runs the service as a user other than root.
class LevelDBPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    dir_ = tmp_.file("users.ldb");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    if (geteuid() == 0) {
      prefix_ = faults::AsNobody();
      ASSERT_EQ(::chown(dir_.c_str(), faults::kNobody, faults::kNobody), 0);
    }
    env_ = faults::StoreEnv("leveldb", dir_);
    svc_ = faults::StartServiceAs(prefix_, env_);
    ASSERT_TRUE(svc_);
    early_ = "early" + RandomToken();
    ASSERT_EQ(Post(port(), "/users/submit", "username=" + early_).status, 200);
    Response a = Get(port(), "/authorize/" + early_);
    ASSERT_EQ(a.status, 200);
    access_ = a.body;
  }
  void TearDown() override {
    // TempDir's removal needs the permissions back.
    if (fs::exists(dir_)) chmodAll(dir_, fs::perms::owner_all, fs::perm_options::add);
  }
  int port() const { return svc_->port; }

  // Registers fresh long names (each fills LevelDB's log fast, so that it
  // soon needs a new file) from 8 threads until 20 answers were 500; the
  // names that got 200 go to acked_.
  void registerUntilWritesFail() {
    std::atomic<int> failures{0}, other{0}, sent{0};
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; failures < 20 && sent++ < 20000; ++i) {
          std::string name = "w" + std::to_string(t) + "n" + std::to_string(i) + RandomToken(6);
          name.resize(2000, 'x');
          Response r = Post(port(), "/users/submit", "username=" + name);
          if (r.status == 200) {
            std::lock_guard lock(mu);
            acked_.push_back(name);
          } else if (r.status == 500 && r.body == "internal server error\n") {
            ++failures;
          } else {
            ++other;
          }
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_GE(failures, 20) << "writes never failed after " << acked_.size() << " registrations";
    EXPECT_EQ(other, 0);
    std::printf("%zu registrations acknowledged before writes failed\n", acked_.size());
  }

  // The acknowledged names that are no longer registered (8 threads).
  size_t lost(int port) {
    std::atomic<size_t> next{0}, missing{0};
    Together(8, [&](int) {
      for (size_t i; (i = next++) < acked_.size();)
        if (Post(port, "/users/submit", "username=" + acked_[i]).status != 409) ++missing;
    });
    return missing;
  }

  // Waits for a condition that the service reaches by itself.
  template <typename F>
  bool eventually(F ok) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool freshNameRegisters() {
    return Post(port(), "/users/submit", "username=fresh" + RandomToken()).status == 200;
  }

  // Stops the service in order and starts it again on the same directory:
  // every acknowledged name and the early user's access value are there.
  void restartKeepsEverything() {
    svc_->process->Signal(SIGTERM);
    EXPECT_EQ(svc_->process->Wait(), 0) << svc_->process->Output();
    auto next = faults::StartServiceAs(prefix_, env_);
    ASSERT_TRUE(next);
    EXPECT_EQ(lost(next->port), 0u) << "of " << acked_.size() << " after the restart";
    EXPECT_EQ(Get(next->port, "/authorize/" + early_).body, access_);
  }

  TempDir tmp_;
  std::string dir_;
  std::vector<std::string> prefix_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Service> svc_;
  std::string early_, access_;
  std::vector<std::string> acked_;
};

constexpr const char* kFailedLine = "a write failed";
constexpr const char* kLostLine = "the engine cannot be opened";
constexpr const char* kBackLine = "reopened, writes work again";

TEST_F(LevelDBPermissions, ReadOnlyDirectoryKeepsReadsAndWritesComeBack) {
  const auto anyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  chmodAll(dir_, anyWrite, fs::perm_options::remove);
  ASSERT_NO_FATAL_FAILURE(registerUntilWritesFail());
  // Reads on the read-only directory.
  Response again = Get(port(), "/authorize/" + early_);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, access_);
  EXPECT_EQ(lost(port()), 0u) << "of " << acked_.size() << " acknowledged before the directory turned read-only";
  EXPECT_EQ(Post(port(), "/users/submit", "username=fresh" + RandomToken()).status, 500);

  chmodAll(dir_, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(eventually([&] { return freshNameRegisters(); })) << svc_->process->Output();
  EXPECT_EQ(Get(port(), "/authorize/" + early_).body, access_);
  EXPECT_EQ(lost(port()), 0u);
  const std::string log = svc_->process->Output();
  EXPECT_EQ(countLines(log, kFailedLine), 1u) << log;
  EXPECT_EQ(countLines(log, kLostLine), 0u) << log;
  EXPECT_EQ(countLines(log, kBackLine), 1u) << log;
  restartKeepsEverything();
}

// The directory is writable again but the engine cannot be opened (its
// manifest unreadable): the reopen closes the engine and cannot open a new
// one, so reads fail too. Once the manifest can be read, reads alone bring
// the engine back.
TEST_F(LevelDBPermissions, LostEngineComesBackThroughReads) {
  const auto anyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  chmodAll(dir_, anyWrite, fs::perm_options::remove);
  ASSERT_NO_FATAL_FAILURE(registerUntilWritesFail());
  chmodAll(dir_, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_NO_FATAL_FAILURE(forManifests(dir_, 0));
  EXPECT_EQ(Post(port(), "/users/submit", "username=fresh" + RandomToken()).status, 500);
  EXPECT_EQ(Get(port(), "/authorize/" + early_).status, 403);

  ASSERT_NO_FATAL_FAILURE(forManifests(dir_, 0644));
  ASSERT_TRUE(eventually([&] { return Get(port(), "/authorize/" + early_).body == access_; }))
      << svc_->process->Output();
  EXPECT_TRUE(freshNameRegisters());
  EXPECT_EQ(lost(port()), 0u);
  const std::string log = svc_->process->Output();
  EXPECT_EQ(countLines(log, kFailedLine), 1u) << log;
  EXPECT_EQ(countLines(log, kLostLine), 1u) << log;
  EXPECT_EQ(countLines(log, kBackLine), 1u) << log;
  restartKeepsEverything();
}

}  // namespace
