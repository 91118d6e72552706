/*
 * Exercises the LevelDB store through the storage::DB interface, on real databases in temporary
 * directories. A record lives under one composite key, the namespace, a slash and the key, and the
 * listing tests pin down how namespaces and limits cut that single ordered key space. Other tests
 * cover opening, closing, reopening and the lock that keeps a second opener out. The binary is
 * also its own second process: main hands --second-opener to secondOpener before gtest starts, and
 * SecondOpenFailsAtOnce launches it that way.
 */
#include "storage/leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "support/service_checks.h"
#include "support/support.h"

namespace {

using storage::DB;
using storage::ErrNotFound;
using storage::Error;
using storage::leveldb::LevelDB;
using testsupport::TempDir;
using V = std::vector<std::string>;

// A failed open is recorded but does not stop the test, because gtest's fatal ASSERT macros cannot
// be used in a function that returns a value; the caller may then get null.
std::unique_ptr<DB> mustOpen(const std::string& path) {
  std::unique_ptr<DB> db;
  Error err = storage::leveldb::NewLevelDB(path, &db);
  EXPECT_FALSE(err) << err.message();
  return db;
}

V list(DB& db, storage::Parts ns, storage::Parts limits = {}) {
  V keys;
  Error err = db.List(ns, limits, &keys);
  EXPECT_FALSE(err) << err.message();
  return keys;
}

class LevelDBTest : public ::testing::Test {
 protected:
  void SetUp() override { db = mustOpen(path); }
  // Declaration order matters: path is built from dir, and db, declared last, is destroyed before
  // the directory it lives in.
  TempDir dir;
  std::string path = dir.file("db");
  std::unique_ptr<DB> db;
};

TEST_F(LevelDBTest, ListWalksCompositeKeys) {
  struct Rec {
    std::string ns, key;
  };
  const Rec recs[] = {
      {"n", "d"}, {"n", "a"}, {"n", "da"}, {"n", "c"}, {"n", "b"}, {"n", "~k"},
      {"alice", "users"}, {"alicex", "users"}, {"alice.x", "users"},
      {"a/b", "k"}, {"a", "j"},
  };
  for (const auto& r : recs) ASSERT_FALSE(db->Set(r.key, "v", {r.ns})) << r.ns << " " << r.key;

  struct Case {
    std::string ns;
    std::vector<std::string_view> limits;
    V want;
  };
  // Both limits are inclusive and compare as strings: b to d keeps d but drops da, which sorts
  // after it. Without limits ~k is left out, and an upper limit of ~~ brings it in. Limits in
  // reverse order give an empty list, not an error.
  const Case cases[] = {
      {"n", {}, V{"a", "b", "c", "d", "da"}},
      {"n", {"b", "d"}, V{"b", "c", "d"}},
      {"n", {"", "~~"}, V{"a", "b", "c", "d", "da", "~k"}},
      {"n", {"d", "b"}, V{}},
      {"alice", {}, V{"users"}},     // not alicex nor alice.x
      {"a", {}, V{"b/k", "j"}},      // a deeper namespace lists as a path
      {"a/b", {}, V{"k"}},
      {"nothing", {}, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + testing::PrintToString(c.limits));
    EXPECT_EQ(list(*db, {c.ns}, c.limits), c.want);
  }
}

TEST_F(LevelDBTest, CompositeKeysCanCoincide) {
  // Namespace a/b with the empty key and namespace a with key b are one entry.
  ASSERT_FALSE(db->Set("", "shared", {"a/b"}));
  std::string v;
  ASSERT_FALSE(db->Get("b", {"a"}, &v));
  EXPECT_EQ(v, "shared");
  ASSERT_FALSE(db->Set("../x", "up", {"ns"}));  // cleans to the entry x
  ASSERT_FALSE(db->Get("x", {""}, &v));
  EXPECT_EQ(v, "up");

  // The empty namespace lists whole composite keys between the bare limits.
  ASSERT_FALSE(db->Set("k", "v", {"n"}));
  EXPECT_EQ(list(*db, {""}), (V{"a/b", "n/k", "x"}));
}

TEST(LevelDBOpen, CreatesMissingDirectoriesAndReadsBackAfterReopen) {
  TempDir dir;
  const std::string path = dir.file("p/q/db");
  // The umask is process-wide, so it is pinned just for the open and then put back; 022 makes the
  // 0755 check below independent of the mask the tests were started with.
  mode_t old = ::umask(022);
  auto db = mustOpen(path);
  ::umask(old);
  ASSERT_NE(db, nullptr);
  for (const std::string& d : {dir.file("p"), dir.file("p/q"), path}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    if (d != path) {
      EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
  }
  EXPECT_TRUE(list(*db, {"users"}).empty());
  ASSERT_FALSE(db->Set("users", "id-1", {"alice"}));
  ASSERT_FALSE(db->Set("access", "", {"id-1"}));

  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // twice is harmless
  std::string v;
  V keys;
  EXPECT_EQ(db->Get("users", {"alice"}, &v), storage::ErrClosed);
  EXPECT_EQ(db->Set("users", "x", {"alice"}), storage::ErrClosed);
  EXPECT_EQ(db->List({"alice"}, {}, &keys), storage::ErrClosed);

  // The new store opens before the assignment destroys the old object, so this works only if Close
  // has already given up the directory lock.
  db = mustOpen(path);
  ASSERT_FALSE(db->Get("users", {"alice"}, &v));
  EXPECT_EQ(v, "id-1");
  ASSERT_FALSE(db->Get("access", {"id-1"}, &v));
  EXPECT_EQ(v, "");
}

TEST(LevelDBOpen, BadPathsFail) {
  TempDir dir;
  { std::ofstream(dir.file("file")) << "not a database"; }
  // The first path is a regular file where a directory is needed; the second needs a directory
  // below that file.
  for (const std::string& path : {dir.file("file"), dir.file("file/db")}) {
    std::unique_ptr<DB> db;
    Error err = storage::leveldb::NewLevelDB(path, &db);
    EXPECT_TRUE(err) << path;
    EXPECT_EQ(db, nullptr);
  }
}

TEST_F(LevelDBTest, SecondOpenFailsAtOnce) {
  // In this process LevelDB refuses a second open of the locked directory;
  // another process fails on the file lock, without waiting.
  std::unique_ptr<DB> again;
  Error err = storage::leveldb::NewLevelDB(path, &again);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("lock"), std::string::npos) << err.message();

  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is kept for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // The child exits with 0 when it saw the lock error, 1 when it opened the database and 2 when
  // opening failed in some other way.
  testsupport::Process child({self, "--second-opener", path});
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
  EXPECT_NE(child.Output().find("lock"), std::string::npos) << child.Output();

  std::string v;
  ASSERT_FALSE(db->Set("k", "v", {"ns"}));  // the first store is unaffected
  ASSERT_FALSE(db->Get("k", {"ns"}, &v));
}

class LevelDBService : public ::testing::TestWithParam<int> {};

// SIGKILL cannot be caught, so a process ended by it runs no shutdown code; SIGTERM leaves room
// for an orderly close.
TEST_P(LevelDBService, AccessValueSurvivesRestart) {
  TempDir dir;
  testsupport::CheckRecordsSurviveRestart({{"STORE", "leveldb"}, {"STOREADDR", dir.file("db")}}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, LevelDBService, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGKILL"; });

// The second opener: succeeds (exit 0) only when opening fails with the
// lock error.
int secondOpener(const std::string& path) {
  std::unique_ptr<DB> db;
  Error err = storage::leveldb::NewLevelDB(path, &db);
  if (!err) {
    std::cout << "opened a locked database" << std::endl;
    return 1;
  }
  std::cout << err.message() << std::endl;
  return err.message().find("lock") != std::string::npos ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--second-opener") return secondOpener(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
