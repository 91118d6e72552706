// The item cache: expiry, sweep, loading rules, and a sweep thread that does
// not hold up destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "storage/cache/items.h"
#include "support/support.h"

namespace storage::cache {
namespace {

constexpr int64_t kHour = int64_t{3600} * 1000 * 1000 * 1000;

TEST(ItemTable, ExpiredItemsAreAbsentAndSwept) {
  ItemTable c(std::chrono::hours(1));
  int64_t now = Now();
  c.Set("never", "a", 0);
  c.Set("later", "b", now + kHour);
  c.Set("past", "c", now - kHour);

  std::string v;
  EXPECT_TRUE(c.Get("never", &v));
  EXPECT_EQ(v, "a");
  EXPECT_TRUE(c.Get("later", &v));
  EXPECT_FALSE(c.Get("past", &v));

  auto items = c.Items();
  std::vector<std::string> keys;
  for (auto& [k, item] : items) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"later", "never"}));

  EXPECT_EQ(c.Size(), 3u);
  c.Sweep();
  EXPECT_EQ(c.Size(), 2u);
}

TEST(ItemTable, LoadFillsOnlyMissingOrExpiredKeys) {
  ItemTable c(std::chrono::hours(1));
  int64_t now = Now();
  c.Set("live", "mine", 0);
  c.Set("stale", "old", now - kHour);
  c.Load({{"live", "theirs", 0}, {"stale", "fresh", 0}, {"new", "n", 0}, {"dead", "d", now - kHour}});

  std::string v;
  ASSERT_TRUE(c.Get("live", &v));
  EXPECT_EQ(v, "mine");
  ASSERT_TRUE(c.Get("stale", &v));
  EXPECT_EQ(v, "fresh");
  ASSERT_TRUE(c.Get("new", &v));
  EXPECT_EQ(v, "n");
  EXPECT_FALSE(c.Get("dead", &v));
}

TEST(ItemTable, CreateStoresOnlyWhereNoLiveItemIs) {
  ItemTable c(std::chrono::hours(1));
  int64_t now = Now();
  c.Set("never", "old", 0);
  c.Set("later", "old", now + kHour);
  c.Set("past", "old", now - kHour);
  struct Case {
    const char* key;
    bool stores;
  } cases[] = {{"never", false}, {"later", false}, {"past", true}, {"missing", true}};
  for (const auto& cs : cases) {
    EXPECT_EQ(c.Create(cs.key, "new"), cs.stores) << cs.key;
    std::string v;
    ASSERT_TRUE(c.Get(cs.key, &v)) << cs.key;
    EXPECT_EQ(v, cs.stores ? "new" : "old") << cs.key;
    // What Create stored is live (no expiry) and refuses the next Create.
    EXPECT_FALSE(c.Create(cs.key, "again")) << cs.key;
  }
  c.Sweep();
  EXPECT_EQ(c.Size(), 4u) << "the replaced expired item no longer expires";
}

// Enough items that every shard grows several times and removals shift
// long probe runs: every item not removed is found with its own value, and
// no removed one comes back.
TEST(ItemTable, ManyItemsSurviveGrowthDeleteAndSweep) {
  ItemTable c(std::chrono::hours(1));
  const int64_t now = Now();
  constexpr int kItems = 50000;
  auto key = [](int i) { return "ns" + std::to_string(i % 97) + "/key" + std::to_string(i); };
  // Every third item expired, every fifth deleted, the rest kept; values of
  // several lengths, replaced once by one of another length.
  for (int i = 0; i < kItems; ++i) c.Set(key(i), std::string(static_cast<size_t>(i % 40), 'a'), i % 3 == 0 ? now - kHour : 0);
  for (int i = 0; i < kItems; i += 2) c.Set(key(i), "v" + std::to_string(i), i % 3 == 0 ? now - kHour : 0);
  for (int i = 0; i < kItems; i += 5) EXPECT_TRUE(c.Delete(key(i))) << i;
  EXPECT_FALSE(c.Delete(key(0)));
  EXPECT_FALSE(c.Delete("never stored"));
  c.Sweep();
  size_t kept = 0;
  for (int i = 0; i < kItems; ++i) {
    std::string v;
    bool want = i % 3 != 0 && i % 5 != 0;
    ASSERT_EQ(c.Get(key(i), &v), want) << i;
    if (!want) continue;
    ++kept;
    EXPECT_EQ(v, i % 2 == 0 ? "v" + std::to_string(i) : std::string(static_cast<size_t>(i % 40), 'a')) << i;
  }
  EXPECT_EQ(c.Size(), kept);
  EXPECT_EQ(c.Items().size(), kept);
  // Removed keys can be created again.
  EXPECT_TRUE(c.Create(key(0), "again"));
  EXPECT_TRUE(c.Create(key(3), "again"));
}

// A snapshot reads each shard in steps, letting its lock go between them,
// while writers add items (so shards grow and move their items) and delete
// some: every item there before the write began is in it, and no key twice.
TEST(ItemTable, ConcurrentGrowthDuringASnapshotLosesAndRepeatsNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.file("items.snap");
  ItemTable c(std::chrono::hours(1));
  constexpr int kOld = 20000;
  c.SetSnapshotStep(4);  // many steps per shard, so that writers get in between
  for (int i = 0; i < kOld; ++i) c.Set("old/" + std::to_string(i), "v");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      c.Set("new/" + std::to_string(i), "x");
      if (i % 7 == 0) c.Delete("new/" + std::to_string(i / 2));
    }
    done = true;
  });
  // Joined also when an assertion below ends the test early.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{writer};
  // Snapshots for as long as the writer runs (at least five, at most 50).
  for (int round = 0; round < 50 && (round < 5 || !done); ++round) {
    ASSERT_FALSE(c.SaveFile(path));
    std::vector<SnapshotRecord> records;
    ASSERT_TRUE(DecodeSnapshot(testsupport::ReadFile(path), &records));
    std::set<std::string> keys;
    size_t old = 0;
    for (const auto& r : records) {
      EXPECT_TRUE(keys.insert(r.key).second) << "twice: " << r.key;
      if (r.key.rfind("old/", 0) == 0) ++old;
    }
    ASSERT_EQ(old, static_cast<size_t>(kOld)) << "round " << round;
  }
}

TEST(ItemTable, SweepThreadRunsAndStopsWithTheCache) {
  // A short interval: the thread must sweep on its own; destroying the
  // cache right after must not wait for another round.
  auto c = std::make_unique<ItemTable>(std::chrono::milliseconds(1));
  c->Set("past", "x", Now() - kHour);
  for (int i = 0; i < 5000 && c->Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c->Size(), 0u);
  c.reset();

  // With the real interval the destructor returns instead of hanging for it.
  ItemTable slow(std::chrono::hours(24));
}

}  // namespace
}  // namespace storage::cache
