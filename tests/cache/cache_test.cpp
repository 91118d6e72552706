// The cache store kind through the store contract.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/cache/cache.h"
#include "support/contract.h"
#include "support/support.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// NewCache hands the store back through the out pointer and reports failure in the Error it
// returns, which is true when set. The checks are EXPECT because gtest's ASSERT macros return void
// and can't be used in a function with a result.
std::unique_ptr<DB> open(std::vector<std::string> params) {
  std::unique_ptr<DB> db;
  EXPECT_FALSE(cache::NewCache(params, &db));
  EXPECT_TRUE(db);
  return db;
}

// Sorts what List gives, so expected lists below must be in byte order: a/b/k comes before a/k
// because 'b' < 'k'.
std::vector<std::string> list(DB& db, Parts ns, Parts limits = {}) {
  std::vector<std::string> keys;
  EXPECT_FALSE(db.List(ns, limits, &keys));
  std::sort(keys.begin(), keys.end());
  return keys;
}


// Bare names, sorted because directory_iterator promises no order. Callers compare the whole list,
// so a leftover temporary or an unexpected lock file fails them.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CacheStore, WithoutSnapshotPathCloseWritesNothing) {
  for (auto params : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    auto db = open(params);
    EXPECT_FALSE(db->Set("k", "v", {"n"}));
    EXPECT_FALSE(db->Close());
    std::string v;
    // Close does not end the store's use: the record must still be readable from memory.
    EXPECT_FALSE(db->Get("k", {"n"}, &v));
    EXPECT_EQ(v, "v");
    EXPECT_FALSE(db->Waits(storage::DB::Call::kRead) || db->Waits(storage::DB::Call::kWrite));
  }
}

// The record's key is namespace and key joined by a slash and then cleaned as a path: c/../d loses
// its first two elements and becomes d, and e/f//g/ loses the doubled and the trailing slash and
// becomes e/f/g.
TEST(CacheStore, CompositeKeysOfDifferentNamespacesCanBeOneRecord) {
  auto db = open({});
  struct Case {
    std::string_view setNs, setKey, getNs, getKey;
  } cases[] = {
      {"a", "b", "a/b", ""},      // both a/b
      {"c", "../d", "d", ""},     // both d
      {"e", "f//g/", "e/f", "g"}  // both e/f/g
  };
  for (const auto& c : cases) {
    // The value names the pair it was set under, so a Get that lands on another case's record
    // can't pass.
    std::string value = std::string(c.setNs) + "|" + std::string(c.setKey);
    ASSERT_FALSE(db->Set(c.setKey, value, {c.setNs}));
    std::string got;
    ASSERT_FALSE(db->Get(c.getKey, {c.getNs}, &got)) << value;
    EXPECT_EQ(got, value);
  }
  // Namespace parts join with ".", which is no path separator.
  std::string got;
  // {"a", "x"} becomes the namespace a.x, so this looks for a.x/b and must not find the a/b stored
  // by the first case. The single part "a.x" below then reaches the same record.
  EXPECT_EQ(db->Get("b", {"a", "x"}, &got), ErrNotFound);
  ASSERT_FALSE(db->Set("b", "dotted", {"a", "x"}));
  ASSERT_FALSE(db->Get("b", {"a.x"}, &got));
  EXPECT_EQ(got, "dotted");
}

TEST(CacheStore, ListGivesCompositeKeysBetweenTheBounds) {
  auto db = open({});
  for (auto [ns, key] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"alice", "users"}, {"bob", "users"}, {"a", "k"}, {"a/b", "k"}, {"ab", "k"}, {"n", ""},
           {"n", "a"}, {"n", "b"}, {"n", "c"}, {"n", "d"}, {"n", "da"}, {"n", "~tilde"}, {"n", "\tab"}})
    ASSERT_FALSE(db->Set(key, "v", {ns}));
  ASSERT_FALSE(db->Set("k", "v", {}));

  using V = std::vector<std::string>;
  // Results are full composite keys, not the key that was passed to Set.
  EXPECT_EQ(list(*db, {"alice"}), V{"alice/users"});
  EXPECT_EQ(list(*db, {"a"}), (V{"a/b/k", "a/k"}));  // a/b lies inside a's bounds, ab does not
  // The bare record n lies outside the default bounds, and so do the keys beginning with a tab or
  // with ~.
  EXPECT_EQ(list(*db, {"n"}), (V{"n/a", "n/b", "n/c", "n/d", "n/da"}));
  // Both limits are inclusive, but compared as whole strings: n/d is in, while n/da sorts after it
  // and is out.
  EXPECT_EQ(list(*db, {"n"}, {"b", "d"}), (V{"n/b", "n/c", "n/d"}));
  // A record set with no namespace parts is kept under the default namespace, which is spelled
  // "namespace" in the key.
  EXPECT_EQ(list(*db, {}), V{"namespace/k"});
  EXPECT_EQ(list(*db, {"nobody"}), V{});
}

TEST(CacheStore, CloseAndReopenReadsBackAndReplacesTheFileWhole) {
  testsupport::TempDir dir;
  std::string path = dir.file("snap");
  // NUL, a high byte and a newline, to show that values are stored by length and not as text. The
  // explicit 3 is needed, since construction from a plain literal would stop at the leading NUL.
  const std::string binary("\0\xff\n", 3);
  {
    auto db = open({path, "ignored"});
    ASSERT_FALSE(db->Set("users", "id-1", {"alice"}));
    ASSERT_FALSE(db->Set("access", binary, {"id-1"}));
    ASSERT_FALSE(db->Set("k", std::nullopt, {}));
    ASSERT_FALSE(db->Close());  // creates the file

    // umask can be read just by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the snapshot must have mode 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // Usable after Close; a second Close writes again, as a new file that
    // replaces the old one only when complete: a reader of the old file
    // still sees the old snapshot in full.
    std::ifstream old(path, std::ios::binary);
    std::string before = ReadFile(path);
    ASSERT_FALSE(db->Set("users", "id-2", {"bob"}));
    ASSERT_FALSE(db->Close());
    // The stream opened before the second Close still refers to the old file. Had Close rewritten
    // that file in place, the new bytes would show up here.
    std::stringstream ss;
    ss << old.rdbuf();
    EXPECT_EQ(ss.str(), before);
    EXPECT_NE(ReadFile(path), before);
    EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"snap", "snap.lock"}));  // no temporary left
  }
  // The first store went out of scope with the block above and gave up its lock; while it lived,
  // this open would be refused.
  auto db = open({path});
  std::string v;
  ASSERT_FALSE(db->Get("users", {"alice"}, &v));
  EXPECT_EQ(v, "id-1");
  ASSERT_FALSE(db->Get("users", {"bob"}, &v));
  EXPECT_EQ(v, "id-2");
  ASSERT_FALSE(db->Get("access", {"id-1"}, &v));
  EXPECT_EQ(v, binary);
  ASSERT_FALSE(db->Get("k", {}, &v));
  // Setting nullopt leaves a record with no bytes: Get succeeds instead of returning ErrNotFound.
  EXPECT_EQ(v, "");
}

TEST(CacheStore, UndecodableSnapshotIsMovedAsideAndLogged) {
  testsupport::TempDir dir;
  std::string good;
  {
    auto db = open({dir.file("good")});
    ASSERT_FALSE(db->Set("users", "id", {"alice"}));
    ASSERT_FALSE(db->Close());
    good = ReadFile(dir.file("good"));
  }
  std::string flipped = good;
  // One bit changes and the length stays the same, so the damage can't be noticed by size.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string data;
    const char* reason;  // empty: nothing to keep, silent
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 1), "checksum mismatch"},
      {"half", good.substr(0, good.size() / 2), "checksum mismatch"},
      {"flipped byte", flipped, "checksum mismatch"},
      {"foreign", "{\"alice/users\": \"id\"}\n", "not a snapshot"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // A directory per case, so that the entries listed below come from this case alone.
    testsupport::TempDir sub;
    std::string path = sub.file("bad");
    WriteFile(path, c.data);
    // Capture covers just the open, so the line count below is that of the load.
    testing::internal::CaptureStderr();
    auto db = open({path});
    std::string log = testing::internal::GetCapturedStderr();
    std::string v;
    EXPECT_EQ(db->Get("users", {"alice"}, &v), ErrNotFound) << c.name;
    EXPECT_EQ(list(*db, {"alice"}), std::vector<std::string>{}) << c.name;
    auto entries = dirEntries(sub.path());
    if (*c.reason) {
      // One line naming the file, the reason and where the file went, which
      // holds the bytes unchanged.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find(path), std::string::npos) << log;
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
      // Fatal on purpose, as entries[0] is read next. It is the moved file because "bad.damaged-"
      // sorts before "bad.lock".
      ASSERT_EQ(entries.size(), 2u) << c.name;  // bad.damaged-<time>, bad.lock
      EXPECT_EQ(entries[0].rfind("bad.damaged-", 0), 0u) << entries[0];
      EXPECT_NE(log.find(sub.file(entries[0])), std::string::npos) << log;
      EXPECT_EQ(ReadFile(sub.file(entries[0])), c.data) << c.name;
    } else {
      EXPECT_EQ(log, "") << c.name;
      EXPECT_EQ(entries, (std::vector<std::string>{"bad", "bad.lock"}));
    }
    // The next Close writes a good snapshot at the path.
    ASSERT_FALSE(db->Set("users", "fresh", {"alice"}));
    ASSERT_FALSE(db->Close()) << c.name;
    // The lock must be released before the path can be opened again on the next line.
    db.reset();
    ASSERT_FALSE(open({path})->Get("users", {"alice"}, &v)) << c.name;
    EXPECT_EQ(v, "fresh");
  }
}

// A path whose parent directory can't be used is refused at open, with no store returned. A path
// that is itself a directory or a device is treated differently, see
// PathThatIsNoFileIsLoggedOnceAndCloseFails.
TEST(CacheStore, UnwritableSnapshotPathsAreRefused) {
  testsupport::TempDir dir;
  std::unique_ptr<DB> db;
  Error err = cache::NewCache({dir.file("missing/users.snap")}, &db);
  EXPECT_FALSE(db);
  EXPECT_NE(err.message().find(dir.file("missing/users.snap")), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("no such file or directory"), std::string::npos) << err.message();
  WriteFile(dir.file("file"), "x");
  err = cache::NewCache({dir.file("file/users.snap")}, &db);
  EXPECT_FALSE(db);
  EXPECT_NE(err.message().find(dir.file("file/users.snap")), std::string::npos) << err.message();
}

TEST(CacheStore, OneStorePerSnapshotFile) {
  testsupport::TempDir dir;
  auto first = open({dir.file("snap")});
  // Creates the file the symlink will point to, and shows that Close keeps the lock: the opens
  // below are still refused.
  ASSERT_FALSE(first->Close());
  ASSERT_EQ(::symlink(dir.file("snap").c_str(), dir.file("link").c_str()), 0);
  // The second path is another name for the same file, so the lock has to follow the link's
  // target, while the error still names the path the caller gave.
  for (std::string path : {dir.file("snap"), dir.file("link")}) {
    std::unique_ptr<DB> second;
    Error err = cache::NewCache({path}, &second);
    EXPECT_FALSE(second) << path;
    EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();
  }
  first.reset();  // the lock goes with the store
  EXPECT_TRUE(open({dir.file("link")}));
}

TEST(CacheStore, PathThatIsNoFileIsLoggedOnceAndCloseFails) {
  testsupport::TempDir dir;
  struct Case {
    std::string path, closeError;
  } cases[] = {
      {dir.path(), "open " + dir.path() + ": is a directory"},
      {"/dev/null", "open /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto db = open({c.path});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("no usable snapshot path"), std::string::npos) << log;
    EXPECT_NE(log.find(c.path), std::string::npos) << log;

    ASSERT_FALSE(db->Set("k", "v", {"n"}));
    EXPECT_EQ(db->Close().message(), c.closeError);
    EXPECT_EQ(db->Close().message(), c.closeError);  // every time, and the store stays usable
    std::string v;
    EXPECT_FALSE(db->Get("k", {"n"}, &v));
  }
  // Not even a lock file or a temporary was made inside the directory.
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{});
  // Replacing the path by rename, as is done for a regular file, would have turned the device into
  // a plain file when run as root.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(CacheStore, FailingWriteLeavesTheOldSnapshotWhole) {
  testsupport::TempDir dir;
  std::string path = dir.file("snap");
  auto db = open({path});
  ASSERT_FALSE(db->Set("users", "id-1", {"alice"}));
  ASSERT_FALSE(db->Close());
  std::string before = ReadFile(path);

  // A file size limit makes the write of a large snapshot fail part-way.
  ASSERT_FALSE(db->Set("big", std::string(1 << 20, 'x'), {"n"}));
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // The value alone is 1 MiB, 16 times this limit. Only the soft limit is lowered, so the saved
  // one can be restored without privileges.
  small.rlim_cur = 64 * 1024;
  // By default SIGXFSZ kills the process; ignored, it lets the write fail with an error that Close
  // can return.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Checked only after the limit and the handler are restored, because a failed ASSERT returns at
  // once and would leave both changed for later tests.
  Error err = db->Close();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("write ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"snap", "snap.lock"}));
  db.reset();
  auto again = open({path});
  std::string v;
  ASSERT_FALSE(again->Get("users", {"alice"}, &v));
  EXPECT_EQ(v, "id-1");
  // The limit was lifted before the store was destroyed, so this also shows that destruction
  // without Close saves nothing.
  EXPECT_EQ(again->Get("big", {"n"}, &v), ErrNotFound);
}

// A snapshot bind-mounted onto its path (as containers mount single files)
// cannot be renamed over: Close rewrites it where it stands.
TEST(CacheStore, BindMountedSnapshotIsRewrittenInPlace) {
  // Skipped where mounting isn't possible; the mount itself may still be denied to root, as in a
  // container.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testsupport::TempDir dir;
  const std::string path = dir.file("snap"), source = dir.file("outside");
  // A bind mount of a file needs an existing file as its target.
  WriteFile(path, "");
  WriteFile(source, "");
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  {
    auto db = open({path});
    ASSERT_FALSE(db->Set("users", "id-1", {"alice"}));
    EXPECT_FALSE(db->Close());
  }
  ::umount2(path.c_str(), MNT_DETACH);
  // What was written went into the mounted file itself.
  auto db = open({source});
  std::string v;
  ASSERT_FALSE(db->Get("users", {"alice"}, &v));
  EXPECT_EQ(v, "id-1");
}

TEST(CacheStore, ConcurrentUseWhileClosing) {
  testsupport::TempDir dir;
  auto db = open({dir.file("snap")});
  std::atomic<bool> done{false};
  // Closes in a loop for as long as the concurrent use runs. The store must outlive this thread,
  // hence the join before the last checks.
  std::thread closer([&] {
    while (!done) EXPECT_FALSE(db->Close());
  });
  testsupport::CheckConcurrentUse(*db, "conc" + testsupport::RandomToken());
  done = true;
  closer.join();
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"snap", "snap.lock"}));
}

// Close copies the table shard by shard while Sets go on: the snapshot must
// still decode, and hold every record whose Set returned before Close began
// (those set meanwhile may or may not be in it, each with its own value).
TEST(CacheStore, SnapshotWrittenWhileSetsRunHoldsEveryEarlierRecord) {
  testsupport::TempDir dir;
  const std::string path = dir.file("snap");
  auto db = open({path});
  constexpr int kEarly = 2000, kWriters = 3;  // enough keys to reach every shard
  for (int i = 0; i < kEarly; ++i) ASSERT_FALSE(db->Set("k" + std::to_string(i), "early" + std::to_string(i), {"e"}));

  std::atomic<bool> stop{false};
  // written[t] is raised after Set returns, so a value of n means that keys 0 to n-1 of writer t
  // are stored.
  std::array<std::atomic<int>, kWriters> written{};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const std::string ns = "w" + std::to_string(t);
      for (int i = 0; !stop; ++i) {
        EXPECT_FALSE(db->Set(std::to_string(i), ns + "-" + std::to_string(i), {ns}));
        written[t].store(i + 1);
      }
    });
  }
  // Makes sure the writers are all under way, so that Close overlaps with their Sets and each has
  // at least 100 records that must be found.
  for (auto& w : written)
    while (w.load() < 100) std::this_thread::yield();
  // Read before Close starts, which makes it the lower bound of what the snapshot must hold.
  std::array<int, kWriters> before{};
  for (int t = 0; t < kWriters; ++t) before[t] = written[t].load();
  ASSERT_FALSE(db->Close());
  stop = true;
  for (auto& th : writers) th.join();
  db.reset();

  // A damaged snapshot would be moved aside with a log line and the store would start without it,
  // so silence here tells that the file decoded.
  testing::internal::CaptureStderr();
  db = open({path});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the snapshot must load";
  std::string v;
  for (int i = 0; i < kEarly; ++i) {
    ASSERT_FALSE(db->Get("k" + std::to_string(i), {"e"}, &v)) << i;
    EXPECT_EQ(v, "early" + std::to_string(i));
  }
  for (int t = 0; t < kWriters; ++t) {
    const std::string ns = "w" + std::to_string(t);
    for (int i = 0; i < written[t].load(); ++i) {
      Error err = db->Get(std::to_string(i), {ns}, &v);
      // With before 120 and a final count of 300, keys 0 to 119 must be there, while 120 to 299
      // may be missing but, if found, must carry their own value.
      if (i < before[t]) {
        ASSERT_FALSE(err) << ns << " " << i << " was set before Close began";
      }
      if (!err) {
        EXPECT_EQ(v, ns + "-" + std::to_string(i));
      }
    }
  }
}

}  // namespace
}  // namespace storage
