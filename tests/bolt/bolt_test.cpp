#include "storage/bolt/bolt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/service_checks.h"
#include "support/support.h"

namespace {

using storage::bolt::Bolt;
using storage::DB;
using storage::ErrNotFound;
using storage::Error;
using testsupport::TempDir;

std::unique_ptr<DB> mustOpen(const std::string& path) {
  std::unique_ptr<DB> db;
  Error err = storage::bolt::NewBolt(path, &db);
  EXPECT_FALSE(err) << err.message();
  return db;
}

// Keys are returned in the store's own order, unsorted, so comparisons against the result check
// the order as well.
std::vector<std::string> list(DB& db, storage::Parts ns, storage::Parts limits = {}) {
  std::vector<std::string> keys;
  Error err = db.List(ns, limits, &keys);
  EXPECT_FALSE(err) << err.message();
  return keys;
}

class BoltTest : public ::testing::Test {
 protected:
  void SetUp() override { db = mustOpen(path); }
  TempDir dir;
  // Member order matters: the path is built from dir, and db, declared last, is destroyed before
  // the directory object it lives in.
  std::string path = dir.file("store.db");
  std::unique_ptr<DB> db;
};

TEST_F(BoltTest, EmptyNamespaceOrKeyIsRefusedAndStoresNothing) {
  struct Case {
    std::vector<std::string_view> ns;
    std::string_view key;
    Error want;
  };
  // The namespace is checked before the key, so an empty name with an empty key reports the
  // bucket. Several empty parts still count as an empty name, whereas no parts at all select the
  // default namespace and get as far as the key check.
  const Case cases[] = {
      {{""}, "k", Bolt::ErrBucketNameRequired},
      {{"", ""}, "k", Bolt::ErrBucketNameRequired},
      {{""}, "", Bolt::ErrBucketNameRequired},
      {{"fresh"}, "", Bolt::ErrKeyRequired},
      {{}, "", Bolt::ErrKeyRequired},  // the default namespace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in " + std::to_string(c.ns.size()) + " parts");
    EXPECT_EQ(db->Set(c.key, "v", c.ns), c.want);
    std::string v;
    // Reading does not repeat the refusal: a name that cannot be stored is simply not found.
    EXPECT_EQ(db->Get(c.key, c.ns, &v), ErrNotFound);
    EXPECT_TRUE(list(*db, c.ns, {"", "\xff"}).empty());
  }
  EXPECT_EQ(Bolt::ErrBucketNameRequired.message(), "bucket name required");
  EXPECT_EQ(Bolt::ErrKeyRequired.message(), "key required");
}

TEST_F(BoltTest, KeysBeyondTheEngineLimitFailCleanly) {
  auto* b = dynamic_cast<Bolt*>(db.get());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->MaxKeySize(), 511u);
  const std::string ns = "ns";
  // 505 bytes of key, 2 of namespace and 4 that the store adds make exactly 511; one more byte in
  // tooLong crosses the limit.
  const std::string longest(511 - 4 - ns.size(), 'k');
  ASSERT_FALSE(db->Set(longest, "v", {ns}));
  // Limits may be longer than a storable key: the 600-byte upper bound must still work, and '~'
  // sorts after 'k'.
  EXPECT_EQ(list(*db, {ns}, {"", std::string(600, '~')}), std::vector<std::string>{longest});

  const std::string tooLong = longest + "k";
  Error err = db->Set(tooLong, "v", {ns});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("MDB_BAD_VALSIZE"), std::string::npos) << err.message();
  std::string v;
  EXPECT_EQ(db->Get(tooLong, {ns}, &v), ErrNotFound);
  EXPECT_TRUE(list(*db, {std::string(600, 'n')}).empty());
  // A lower limit longer than any key still seeks and filters correctly.
  EXPECT_TRUE(list(*db, {ns}, {longest + "a"}).empty());
}

TEST_F(BoltTest, RecordsSurviveReopenAndClosedStoreRefusesCalls) {
  ASSERT_FALSE(db->Set("users", "id-1", {"alice"}));
  ASSERT_FALSE(db->Set("empty", std::nullopt, {"alice"}));
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // twice is harmless

  std::string v;
  std::vector<std::string> keys;
  EXPECT_EQ(db->Get("users", {"alice"}, &v), storage::ErrClosed);
  EXPECT_EQ(db->Set("users", "x", {"alice"}), storage::ErrClosed);
  EXPECT_EQ(db->List({"alice"}, {}, &keys), storage::ErrClosed);

  db = mustOpen(path);  // the lock was released by Close
  ASSERT_FALSE(db->Get("users", {"alice"}, &v));
  EXPECT_EQ(v, "id-1");
  EXPECT_EQ(list(*db, {"alice"}), (std::vector<std::string>{"empty", "users"}));
  EXPECT_TRUE(db->Waits(storage::DB::Call::kWrite));
  EXPECT_FALSE(db->Waits(storage::DB::Call::kRead));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BoltOpen, BadPathsFailWithTheSystemOrEngineError) {
  TempDir dir;
  {
    std::ofstream junk(dir.file("junk"), std::ios::binary);
    junk << std::string(8192, 'j');
  }
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir.file("missing/store.db"), "open " + dir.file("missing/store.db") + ": no such file or directory"},
      {dir.path(), "open " + dir.path() + ": is a directory"},
      {dir.file("junk"), "bolt: " + dir.file("junk") + " is not a sound LMDB file"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<DB> db;
    Error err = storage::bolt::NewBolt(c.path, &db);
    ASSERT_TRUE(err) << c.path;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(db, nullptr);
  }
}

// The check at open walks every page LMDB would follow: a sound file with
// overflow pages (large values) and a list of freed pages must pass it,
// and opening twice must leave nothing of a refused open behind.
TEST(BoltOpen, SoundFileWithLargeValuesAndFreedPagesReopens) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string big(100000, 'b');
  // Every tenth key gets the 100000-byte value, 20 in a round. The next round overwrites the
  // previous namespace with short values, which frees those pages, so rounds 1 and 2 each open a
  // file that earlier rounds have filled. At the end ns2 still holds its large values, while k10
  // in ns0 reads "replaced".
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<Bolt> db;
    ASSERT_FALSE(Bolt::Open(path, &db)) << round;
    for (int i = 0; i < 200; ++i) {
      std::string key = "k" + std::to_string(i);
      ASSERT_FALSE(db->Set(key, i % 10 == 0 ? std::string_view(big) : std::string_view(key), {"ns" + std::to_string(round)}));
      if (round > 0) {
        ASSERT_FALSE(db->Set(key, "replaced", {"ns" + std::to_string(round - 1)}));  // frees pages
      }
    }
    ASSERT_FALSE(db->Close());
  }
  std::unique_ptr<Bolt> db;
  ASSERT_FALSE(Bolt::Open(path, &db));
  std::string v;
  ASSERT_FALSE(db->Get("k10", {"ns2"}, &v));
  EXPECT_EQ(v, big);
  ASSERT_FALSE(db->Get("k10", {"ns0"}, &v));
  EXPECT_EQ(v, "replaced");
}

// A Get keeps its read transaction for the thread's next one, reset: it
// holds no snapshot, so the pages that later commits free are used again
// and the file does not grow with every overwrite. Kept open instead, the
// transaction would pin every page freed after it (about 10 MiB here).
TEST_F(BoltTest, IdleReadersHoldNoSnapshot) {
  const std::string big(16384, 'v');
  ASSERT_FALSE(db->Set("k", big, {"ns"}));
  std::string v;
  ASSERT_FALSE(db->Get("k", {"ns"}, &v));
  for (int i = 0; i < 150; ++i) {
    std::string value = big;
    value[0] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(db->Set("k", value, {"ns"})) << i;
  }
  ASSERT_FALSE(db->Get("k", {"ns"}, &v));
  EXPECT_EQ(v[0], 'a' + 149 % 26);  // the last commit, not the one the idle reader saw
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
}

// More threads than the store keeps idle readers for read one key while
// another overwrites it: every Get succeeds with a value that was written,
// and once the writes are done each thread's next Get (through the
// transaction it reuses) reads the last one. Two Gets of one thread are not
// held to be in order while commits run: LMDB lets a reader that is slow
// between reading the last transaction's number and its meta page see a
// commit made after that number, with or without reuse.
TEST_F(BoltTest, ConcurrentReadersShareTheIdleReaders) {
  ASSERT_FALSE(db->Set("n", "0", {"ns"}));
  constexpr int kReaders = 80, kWrites = 40;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, stale{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      std::string v;
      do {
        if (db->Get("n", {"ns"}, &v) || std::stoi(v) < 0 || std::stoi(v) > kWrites) ++failures;
      } while (!done.load());
      if (db->Get("n", {"ns"}, &v) || v != std::to_string(kWrites)) ++stale;
    });
  for (int i = 1; i <= kWrites; ++i) ASSERT_FALSE(db->Set("n", std::to_string(i), {"ns"}));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

// Re-runs this test program as a second opener of path (see main below).
std::unique_ptr<testsupport::Process> spawnOpener(const std::string& path) {
  char self[4096];
  // readlink adds no terminating NUL, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return nullptr;
  self[n] = '\0';
  return std::make_unique<testsupport::Process>(std::vector<std::string>{self, "--second-opener", path});
}

TEST_F(BoltTest, SecondProcessWaitsUntilTheFirstCloses) {
  ASSERT_FALSE(db->Set("before", "written", {"second"}));
  auto child = spawnOpener(path);
  ASSERT_NE(child, nullptr);
  // Waits at most 1000 * 10 ms, about ten seconds, for the child to report that it is about to
  // open the file.
  for (int i = 0; i < 1000 && child->Output().find("opening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(child->Output().find("opening"), std::string::npos) << child->Output();

  // While this process holds the file the child stays blocked in open and
  // writes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(child->Running()) << child->Output();
  std::string v;
  EXPECT_EQ(db->Get("child", {"second"}, &v), ErrNotFound);

  ASSERT_FALSE(db->Close());
  // Exit code 0 means that the child found "before" and stored its own record; its other codes
  // name the step that failed.
  EXPECT_EQ(child->Wait(std::chrono::seconds(20)), 0) << child->Output();
  db = mustOpen(path);
  ASSERT_FALSE(db->Get("child", {"second"}, &v));
  EXPECT_EQ(v, "here");
}

class BoltService : public ::testing::TestWithParam<int> {};

// Runs once for each signal. SIGKILL cannot be caught, so with it nothing can be saved on the way
// out.
TEST_P(BoltService, AccessValueSurvivesRestart) {
  TempDir dir;
  testsupport::CheckRecordsSurviveRestart({{"STORE", "bolt"}, {"STOREADDR", dir.file("tarnwick.db")}}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, BoltService, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGKILL"; });

// The second opener: announces itself, waits for the file, proves it got
// the store after the first opener's last commit, and leaves a record.
int secondOpener(const std::string& path) {
  std::cout << "opening" << std::endl;
  std::unique_ptr<DB> db;
  if (Error err = storage::bolt::NewBolt(path, &db)) {
    std::cout << "open failed: " << err.message() << std::endl;
    return 2;
  }
  std::string v;
  if (db->Get("before", {"second"}, &v) || v != "written") return 3;
  if (db->Set("child", "here", {"second"})) return 4;
  return db->Close() ? 5 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the tests start, or the child would run the whole suite instead of acting
  // as the second opener.
  if (argc == 3 && std::string_view(argv[1]) == "--second-opener") return secondOpener(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
