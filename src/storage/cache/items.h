// The in-process item cache behind the cache store kind: a table from text
// key to item (a value and an expiry), a background sweep of expired items,
// and saving to and loading from a snapshot file (format in codec.h).
//
// Guarding: the table is split into kShards shards by a hash of the key,
// each with its own reader/writer lock and its own hash table, so that one
// shard growing (a rehash of its items) holds up only the callers of that
// shard. Get holds its shard's lock shared; Set and Create hold it
// exclusively. Items, Size, Sweep, Load and SaveFile go shard by shard,
// holding one shard's lock at a time (shared for Items, Size and SaveFile's
// encoding, which ends before the file is written; exclusive for Sweep and
// Load). So none of them sees the whole table at one instant: a snapshot
// holds every item whose Set returned before SaveFile began, an item set
// while it runs may or may not be in it, and of two items set one after
// the other while it runs the later may be in it without the earlier. The
// sweep runs on a thread of its own that the destructor stops and joins at
// once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/thread_annotations.h"
#include "storage/cache/codec.h"

namespace storage::cache {

struct Item {
  std::string value;
  // Nanoseconds since 1970-01-01 UTC; 0 means the item never expires. An
  // item whose expiry is set and not in the future counts as absent.
  int64_t expiry = 0;

  bool live(int64_t now) const { return expiry == 0 || expiry > now; }
};

// The current time in nanoseconds since 1970-01-01 UTC.
int64_t Now();

class ItemTable {
 public:
  // Starts the sweep, which removes expired items every sweepEvery.
  explicit ItemTable(std::chrono::nanoseconds sweepEvery);
  // Stops the sweep without waiting for its next round.
  ~ItemTable();
  ItemTable(const ItemTable&) = delete;
  ItemTable& operator=(const ItemTable&) = delete;

  // Copies the value of the live item under key into *value; false when
  // there is none (missing or expired).
  bool Get(std::string_view key, std::string* value) const;

  // Puts value under key, replacing any former item.
  void Set(std::string_view key, std::string_view value, int64_t expiry = 0);

  // Puts value under key only where no live item is (an expired one counts
  // as absent, as for Get, and is replaced), and answers true; false, with
  // the item left as it was, where a live one is. The check and the store
  // are one step under the shard's exclusive lock: of concurrent Creates of
  // one key exactly one answers true.
  bool Create(std::string_view key, std::string_view value, int64_t expiry = 0);

  // A copy of every live item (shard by shard, see above).
  std::vector<std::pair<std::string, Item>> Items() const;
  // The same of one shard, 0 <= shard < ShardCount(), under its shared lock.
  std::vector<std::pair<std::string, Item>> ShardItems(size_t shard) const;
  static constexpr size_t ShardCount() { return kShards; }

  // Removes the item under key (live or not); nothing where none is.
  void Delete(std::string_view key);

  // The number of items held, expired ones included (the shards' counts
  // added up one after the other).
  size_t Size() const;

  // Removes the expired items.
  void Sweep();

  // Puts the live records in that have no live item under their key yet.
  void Load(std::vector<SnapshotRecord> records);

  // Reads the snapshot file at path and loads it. Fails, loading nothing,
  // when the path is not a regular file, cannot be read or does not decode.
  platform::Error LoadFile(const std::string& path);

  // Writes every item to the snapshot file at path. The snapshot is written
  // to a new file in the same directory, flushed to disk and renamed over
  // path, so the former snapshot stays whole until the new one is complete;
  // a new file gets the permission bits 0666 less the file-creation mask,
  // a replaced one keeps its bits. Where no new file can be made in the
  // directory, or renamed over path (a bind-mounted file), an existing file
  // is rewritten in place instead. A path that names something other than a
  // regular file (a directory, a device) is refused and left alone.
  platform::Error SaveFile(const std::string& path) const;

 private:
  // A key with its hash, computed once per call: it picks the shard and is
  // the hash the shard's table uses, so a lookup hashes the key only once.
  struct Key {
    std::string_view text;
    size_t hash;
  };
  static size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
  struct Hash {
    using is_transparent = void;
    size_t operator()(const std::string& s) const { return hashOf(s); }
    size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const Key& a, const std::string& b) const { return a.text == b; }
    bool operator()(const std::string& a, const Key& b) const { return a == b.text; }
  };
  using Map = std::unordered_map<std::string, Item, Hash, Equal>;

  struct alignas(64) Shard {
    mutable platform::SharedMutex mu;
    Map items GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 64;
  // The top bits of the hash: the table's buckets use the hash modulo a
  // prime, so the items of one shard still spread over all its buckets.
  static size_t shardIndex(size_t hash) { return hash >> (sizeof(size_t) * 8 - 6); }
  static_assert(kShards == 64, "shardIndex takes the top 6 bits");
  Shard& shardOf(size_t hash) { return shards_[shardIndex(hash)]; }
  // Stores value and expiry under key in items, at it (what items.find
  // gave for key: a new item when it is end()). The caller holds the
  // shard's lock.
  static void put(Map& items, Map::iterator it, std::string_view key, std::string_view value, int64_t expiry);
  const Shard& shardOf(size_t hash) const { return shards_[shardIndex(hash)]; }

  std::array<Shard, kShards> shards_;

  std::chrono::nanoseconds sweepEvery_;
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  // Last member: stopped and joined before the table goes away.
  std::jthread sweeper_;
};

}  // namespace storage::cache
