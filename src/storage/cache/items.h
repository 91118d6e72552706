// The in-process item cache behind the cache store kind: a table from text
// key to item (a value and an expiry), a background sweep of expired items,
// and saving to and loading from a snapshot file (format in cache_codec.h).
//
// Guarded by one reader/writer lock over the table: Get, Items, Size and
// Save hold it shared (Save only while it encodes the table, not while it
// writes the file); Set, Load and Sweep hold it exclusively. The sweep runs
// on a thread of its own that the destructor stops and joins at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

  // A copy of every live item.
  std::vector<std::pair<std::string, Item>> Items() const;

  // The number of items held, expired ones included.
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable platform::SharedMutex mu_;
  std::unordered_map<std::string, Item, Hash, std::equal_to<>> items_ GUARDED_BY(mu_);

  std::chrono::nanoseconds sweepEvery_;
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  // Last member: stopped and joined before the table goes away.
  std::jthread sweeper_;
};

}  // namespace storage::cache
