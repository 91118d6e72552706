// The ring placement and the "memcachecluster" kind.
//
// The expected owners below come from placement_table.py, an independent
// computation (its own XXH64, checked against published digests).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memcache/helpers.h"
#include "storage/memcache/memcache.h"
#include "storage/memcache/ring.h"
#include "storage/memcachecluster/memcachecluster.h"
#include "support/support.h"

namespace {

using storage::Error;
using storage::memcache::Ring;
using testsupport::RandomToken;

// Owner of each partition 0..70, by the first letter of its member.
constexpr std::string_view kOwnersABC = "ccccacbaaacccabbccabacabcccbcaccbccbccccacabbbcbaabcababcbcbbcbaabaaaaa";
// The same 71 partitions when c:3 is not a member. The character at index p is the owner of
// partition p, as in the table above.
constexpr std::string_view kOwnersAB = "bbababbaaaabaabbaaabaaabaaabaaaababbaabaaaabbbbbaabbababbbabbbbaabaaaaa";

// One letter is enough because the members of the placement test start with different letters, so
// c:3 becomes c. at(0) throws on an empty name, so a partition without an owner cannot pass
// unnoticed.
std::string owners(const Ring& ring) {
  std::string out;
  for (int p = 0; p < 71; ++p) out.push_back(ring.PartitionOwner(p).at(0));
  return out;
}

// Pins the hash apart from the ring, so that a wrong digest is not mistaken for a wrong placement.
// The inputs take different paths through XXH64: abc is handled by the tail steps alone, while the
// 39-byte sentence also fills one 32-byte stripe.
TEST(Ring, HasherIsXxh64Seed0) {
  storage::memcache::hasher h;
  EXPECT_EQ(h.Sum64(""), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(h.Sum64("abc"), 0x44BC2CF5AD770999ull);
  EXPECT_EQ(h.Sum64("Nobody inspects the spammish repetition"), 0xFBCEA83C8A378BF1ull);
}

TEST(Ring, PlacementMatchesTheIndependentTableInEveryOrder) {
  struct Case {
    std::vector<std::string> members;
    std::string_view owners;
    // The most partitions one member may own, not the mean: three members share 71 partitions,
    // about 23.7 each, yet the bound is 29, and c:3 reaches it exactly.
    double average;
    std::map<char, int> counts;
  } cases[] = {
      {{"a:1", "b:2", "c:3"}, kOwnersABC, 29, {{'a', 22}, {'b', 20}, {'c', 29}}},
      {{"a:1", "b:2"}, kOwnersAB, 44, {{'a', 40}, {'b', 31}}},
  };
  for (Case& c : cases) {
    // next_permutation visits every order only when it starts from the sorted one, and it returns
    // false once it wraps round. Three members give six orders and two give two, each on a fresh
    // ring, so the owners cannot depend on the order of joining.
    std::sort(c.members.begin(), c.members.end());
    do {
      Ring ring;
      for (const auto& m : c.members) ring.Add(m);
      SCOPED_TRACE(c.members[0] + " first");
      EXPECT_EQ(ring.AverageLoad(), c.average);
      std::string got = owners(ring);
      EXPECT_EQ(got, c.owners);
      for (auto [letter, n] : c.counts) {
        EXPECT_EQ(std::count(got.begin(), got.end(), letter), n);
        EXPECT_LE(n, c.average);
      }
    } while (std::next_permutation(c.members.begin(), c.members.end()));
  }
}

TEST(Ring, KeysGoToTheOwnerOfTheirPartition) {
  Ring ring;
  for (const char* m : {"c:3", "a:1", "b:2", "a:1"}) ring.Add(m);  // a repeated text is one member
  EXPECT_EQ(ring.Members().size(), 3u);
  // These agree with kOwnersABC: index 41 is c, 52 is a and 58 is c. The first two keys have the
  // namespace/key form under which the store files its items.
  struct Case {
    const char* key;
    int partition;
    const char* owner;
  } cases[] = {{"alice/users", 41, "c:3"}, {"namespace/users", 52, "a:1"}, {"b", 58, "c:3"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ring.FindPartitionID(c.key), c.partition) << c.key;
    EXPECT_EQ(ring.LocateKey(c.key), c.owner) << c.key;
  }

  // A lone member must be allowed all 71 partitions, so the bound has to grow as the member count
  // shrinks.
  Ring one;
  one.Add("only:1");
  for (int p = 0; p < 71; ++p) EXPECT_EQ(one.PartitionOwner(p), "only:1");
}

TEST(Ring, BoundedLoadHoldsForManyMemberCounts) {
  for (int n : {4, 7, 12, 35, 71}) {
    Ring ring;
    for (int i = 0; i < n; ++i) ring.Add("10.0.0." + std::to_string(i) + ":11211");
    std::map<std::string, int> load;
    for (int p = 0; p < 71; ++p) ++load[ring.PartitionOwner(p)];
    for (auto& [m, count] : load) EXPECT_LE(count, ring.AverageLoad()) << n << " members, " << m;
  }
  // One member per partition is the most the ring takes. The 72nd Add throws, and the checks after
  // it show that neither the member list nor the owner of partition 0 was lost.
  Ring full;
  for (int i = 0; i < 71; ++i) full.Add("m" + std::to_string(i));
  EXPECT_THROW(full.Add("m71"), std::runtime_error);
  EXPECT_EQ(full.Members().size(), 71u);  // a failed join leaves the ring as it was
  EXPECT_FALSE(full.PartitionOwner(0).empty());
}

// Placement comes before the reachability check: with 72 members it fails
// even though none of them could be reached, and the factory reports it.
TEST(MemcacheCluster, TooManyMembersFailThroughTheFactory) {
  // 71 members are the control case: they can be placed, so construction goes on and fails for
  // another reason, without the word panic in its message.
  for (int n : {71, 72}) {
    std::vector<std::string> params;
    for (int i = 1; i <= n; ++i) params.push_back("127.0.0.1:" + std::to_string(i));
    std::unique_ptr<storage::DB> db;
    Error err = storage::New(storage::Type::MEMCACHECLUSTER, params, &db);
    ASSERT_TRUE(err);
    EXPECT_FALSE(db);
    if (n == 72) {
      EXPECT_EQ(err.message(), "panic making memcachecluster: not enough room to distribute partitions");
    } else {
      EXPECT_EQ(err.message().find("panic"), std::string::npos) << err.message();
    }
  }
}

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test
// itself. It also declares servers in the test's scope, so use it once there, before anything that
// needs the list.
#define NEED_SERVERS(n)                                                                     \
  std::vector<std::string> servers = mctest::Servers();                                     \
  if (servers.size() < (n)) GTEST_SKIP() << "TW_MEMCACHE_ADDRS names fewer than " << (n) \
                                         << " memcached servers (scripts/test starts them)"

TEST(MemcacheCluster, EmptyOrUnreachableMembersFailConstruction) {
  NEED_SERVERS(1);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    std::vector<std::string> params;
    // Further addresses are counted from 1 after the first parameter, so hunter2, the third
    // parameter, is number 2. The message gives that position and not the text, which may be a
    // password; only a well-formed address is quoted. With two bad members, the earlier one is
    // reported.
    std::string error;
  } cases[] = {
      // The factory's empty user and password are members, and fail.
      {{servers[0], "", ""}, "memcache: dial tcp further address 1: missing address"},
      {{servers[0], servers[0], "hunter2"}, "memcache: dial tcp further address 2: missing port in address"},
      {{closed, servers[0], servers[0]}, "memcache: dial tcp " + closed + ": Connection refused"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<storage::DB> db;
    Error err = storage::New(storage::Type::MEMCACHECLUSTER, c.params, &db);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(db);
  }
}

TEST(MemcacheCluster, RecordsLiveOnTheRingOwner) {
  NEED_SERVERS(3);
  std::unique_ptr<storage::DB> db, reordered;
  Error err = storage::memcachecluster::NewMemcacheCluster(servers[0], {servers[1], servers[2]}, &db);
  ASSERT_FALSE(err) << err.message();
  err = storage::memcachecluster::NewMemcacheCluster(servers[2], {servers[0], servers[1]}, &reordered);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(db->Waits(storage::DB::Call::kRead) || db->Waits(storage::DB::Call::kWrite));

  // A ring built in the test from the same addresses predicts where each item should be, without
  // asking the store.
  Ring ring;
  for (const auto& s : servers) ring.Add(s);
  // The servers may still hold items from other tests or runs; a random namespace keeps those from
  // matching.
  const std::string ns = RandomToken();
  std::map<std::string, int> used;
  for (int i = 0; i < 24; ++i) {
    std::string key = "k" + std::to_string(i), value = "v" + std::to_string(i);
    std::string item = ns + "/" + key;
    ASSERT_FALSE(db->Set(key, value, {ns}));
    std::string owner = ring.LocateKey(item);
    ++used[owner];
    // Each server is asked directly, past the client, so a copy on a server that is not the owner
    // would show up.
    for (const auto& s : servers) {
      EXPECT_EQ(mctest::RawGet(s, item), s == owner ? std::optional<std::string>(value) : std::nullopt)
          << item << " on " << s;
    }
    std::string got;
    ASSERT_FALSE(reordered->Get(key, {ns}, &got)) << "member order must not move records";
    EXPECT_EQ(got, value);
  }
  EXPECT_EQ(used.size(), 3u);

  // A miss reports ErrNotFound and leaves the output alone. A record set to nullopt is different:
  // it exists, and reads back as an empty string.
  std::string got = "untouched";
  EXPECT_EQ(db->Get("never", {ns}, &got), storage::ErrNotFound);
  EXPECT_EQ(got, "untouched");
  ASSERT_FALSE(db->Set("absent", std::nullopt, {ns}));
  ASSERT_FALSE(db->Get("absent", {ns}, &got));
  EXPECT_EQ(got, "");
  // Spaces separate the fields of a memcached text command, so a key that contains one is refused.
  EXPECT_EQ(db->Set("a b", "v", {ns}), storage::memcache::ErrMalformedKey);

  std::vector<std::string> keys;
  err = db->List({ns}, {}, &keys);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "not impl");
  EXPECT_TRUE(keys.empty());
  // Close does not end the use of this store: the Get after it still succeeds.
  EXPECT_FALSE(db->Close());
  ASSERT_FALSE(db->Get("k0", {ns}, &got));
  EXPECT_EQ(got, "v0");
}

}  // namespace
