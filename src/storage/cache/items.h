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
// encoding of the shard, which ends before its bytes are written; exclusive
// for Sweep and Load). So none of them sees the whole table at one instant: a snapshot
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
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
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

// The names of the temporary files a snapshot at <dir>/<base> is written to
// before the rename: this prefix, then "<pid>-<n>" (decimal numbers).
std::string TempPrefix(std::string_view base);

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

  // Removes the item under key (live or not); false when there was none.
  bool Delete(std::string_view key);

  // A copy of every live item (shard by shard, see above).
  std::vector<std::pair<std::string, Item>> Items() const;
  // The same of one shard, 0 <= shard < ShardCount(), under its shared lock.
  std::vector<std::pair<std::string, Item>> ShardItems(size_t shard) const;
  static constexpr size_t ShardCount() { return kShards; }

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
  // The new file is written while the table is encoded, a shard at a time
  // (at most about two pieces of 8 MiB held), and handed to the disk piece by
  // piece. Several SaveFile calls may run at once, each to a file of its own.
  platform::Error SaveFile(const std::string& path) const;

  // How many slots of a shard SaveFile reads per hold of the shard's lock
  // (at least 1; 4096 unless changed). Call before other threads use the
  // table. Tests make it small, so that writers get in between the steps.
  void SetSnapshotStep(size_t slots) { snapshotStep_ = slots > 0 ? slots : 1; }

  // A count that rises while SaveFile works (a shard encoded, a write call
  // done, a piece flushed): a watcher tells a slow write from a stuck one by
  // it. May be read from any thread.
  uint64_t SaveProgress() const { return saveProgress_.load(std::memory_order_relaxed); }

 private:
  // An item is one heap block: this header, then the key bytes, then the
  // value bytes. So an item costs its bytes, 16 bytes of header and one
  // slot, and a lookup touches the slot and the one block it points to.
  struct Rec {
    int64_t expiry;
    uint32_t keyLen;
    uint32_t valLen;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    std::string_view key() const { return {bytes(), keyLen}; }
    std::string_view value() const { return {bytes() + keyLen, valLen}; }
    bool live(int64_t now) const { return expiry == 0 || expiry > now; }
  };
  struct Free {
    void operator()(Rec* r) const { std::free(r); }
  };
  using RecPtr = std::unique_ptr<Rec, Free>;
  static RecPtr makeRec(std::string_view key, std::string_view value, int64_t expiry);

  // A slot keeps the low bits of the item's hash beside it, so that probing
  // and growing read no item but the one that matches.
  struct Slot {
    RecPtr rec;
    uint32_t hash = 0;
  };
  static uint64_t hashOf(std::string_view s);
  // Open addressing with linear probing (storage/probe.h), at most three
  // quarters full. Removing an item moves the later items of its run back
  // (no tombstones), so no run is ever broken.
  struct alignas(64) Shard {
    mutable platform::SharedMutex mu;
    std::vector<Slot> slots GUARDED_BY(mu);  // a power of two in size, or empty
    size_t used GUARDED_BY(mu) = 0;
    // Counts the changes that move items to other slots (growing, erasing),
    // so that a reader that lets the lock go between steps can tell.
    uint64_t moves GUARDED_BY(mu) = 0;
    // Writers waiting for mu (WriteLock): a snapshot reading the shard in
    // steps lets them in before its next step. (A reader/writer lock lets a
    // reader in while a writer waits, so without this a snapshot that takes
    // the lock again at once would hold the writers off for the whole
    // shard.)
    mutable std::atomic<uint32_t> waiting{0};
    // The slot holding key, or the empty slot where it belongs (slots must
    // not be empty). The caller writes through it only while holding mu
    // exclusively.
    Slot* find(uint64_t h, std::string_view key) REQUIRES_SHARED(mu);
    const Slot* find(uint64_t h, std::string_view key) const REQUIRES_SHARED(mu);
    // Room for one more item.
    void reserveOne() REQUIRES(mu);
    // Stores value and expiry in slot (what find gave for key).
    void put(Slot* slot, uint64_t h, std::string_view key, std::string_view value, int64_t expiry) REQUIRES(mu);
    // Removes the item in slot.
    void erase(Slot* slot) REQUIRES(mu);
  };
  // The shard's lock held exclusively, counted in waiting while it waits.
  class SCOPED_CAPABILITY WriteLock {
   public:
    explicit WriteLock(Shard& s) ACQUIRE(s.mu) : s_(s) {
      s.waiting.fetch_add(1, std::memory_order_relaxed);
      s.mu.lock();
      s.waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    ~WriteLock() RELEASE() { s_.mu.unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    Shard& s_;
  };
  static constexpr size_t kShards = 64;
  // The top bits of the hash pick the shard, the low bits the slot.
  static size_t shardIndex(uint64_t hash) { return static_cast<size_t>(hash >> 58); }
  static_assert(kShards == 64, "shardIndex takes the top 6 bits");
  Shard& shardOf(uint64_t hash) { return shards_[shardIndex(hash)]; }
  const Shard& shardOf(uint64_t hash) const { return shards_[shardIndex(hash)]; }
  // Encodes the table into fd from its start, then fsyncs it; inPlace: the
  // file is cut to the snapshot's length before the fsync. name is for
  // errors.
  platform::Error writeSnapshot(int fd, const std::string& name, bool inPlace) const;
  // Rewrites the existing file at path where it stands: the fallback where
  // no new file can be renamed over it. A failure part-way leaves a partial
  // snapshot, which its checksum marks as such.
  platform::Error writeInPlace(const std::string& path) const;

  std::array<Shard, kShards> shards_;
  mutable std::atomic<uint64_t> saveProgress_{0};
  size_t snapshotStep_ = 4096;

  std::chrono::nanoseconds sweepEvery_;
  // The sweeper's wait only (it guards nothing: the stop is the jthread's).
  platform::Mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  // Last member: stopped and joined before the table goes away.
  std::jthread sweeper_;
};

}  // namespace storage::cache
