// The item cache: expiry, sweep, loading rules, and a sweep thread that does
// not hold up destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "storage/cache/items.h"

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
