// The in-memory store. Records live until the process ends; Close does
// nothing.
//
// Layout: one flat hash table over (namespace, key), split into shards by
// hash. A record is one heap block holding the namespace, the key and the
// value, so a record costs its bytes, a small header and one slot, and a
// namespace costs nothing of its own. Listing a namespace walks every
// record; the service lists once, at start-up. Deleting a record (an absent
// value) keeps its namespace and key as a marker, so a namespace, once
// made, stays in the String dump as before.
//
// Guarded by one reader/writer lock per shard: Get and List hold the locks
// shared (List one shard at a time), Set and Create hold their shard's lock
// exclusively. The store owns its bytes: Set keeps a copy of the value and
// Get hands out a copy.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace storage::map {

class Map : public DB {
 public:
  Error Close() override { return Error(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  // The check and the insert under the shard's exclusive lock: one step,
  // atomic among all callers (a map is never shared between processes).
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  // As Set with an absent value (the marker stays, see above).
  Error Delete(std::string_view key, Parts ns) override { return Set(key, std::nullopt, ns); }
  // Shard by shard: one shard's records are copied under its shared lock,
  // then handed out in pages with no lock held. Never fails by itself.
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;

  // A text dump: "[ns]:[map[k:v ...]]" per namespace, joined by ",\n";
  // namespaces and keys in byte order.
  std::string String() const NO_THREAD_SAFETY_ANALYSIS;

 private:
  // A record's header; the namespace, key and value bytes follow it.
  struct Rec {
    static constexpr uint32_t kDeleted = UINT32_MAX;  // valLen of a marker
    uint32_t hash;
    uint32_t nsLen;
    uint32_t keyLen;
    uint32_t valLen;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    std::string_view ns() const { return {bytes(), nsLen}; }
    std::string_view key() const { return {bytes() + nsLen, keyLen}; }
    std::string_view value() const { return {bytes() + nsLen + keyLen, valLen == kDeleted ? 0 : valLen}; }
    bool deleted() const { return valLen == kDeleted; }
  };
  struct Free {
    void operator()(Rec* r) const { std::free(r); }
  };
  using RecPtr = std::unique_ptr<Rec, Free>;
  static RecPtr makeRec(uint32_t hash, std::string_view ns, std::string_view key, Value value);

  // A slot of the table (storage/probe.h): the record and its hash.
  struct Slot {
    RecPtr rec;
    uint32_t hash = 0;
  };
  // Open addressing with linear probing (storage/probe.h). Slots are never
  // emptied again (deletion leaves a marker), so no run is ever broken.
  struct alignas(64) Shard {
    mutable platform::SharedMutex mu;
    std::vector<Slot> slots GUARDED_BY(mu);  // a power of two in size, or empty
    size_t used GUARDED_BY(mu) = 0;
    // The slot holding (ns, key), or the empty slot where it belongs. The
    // caller writes through it only while holding mu exclusively.
    Slot* find(uint64_t h, std::string_view ns, std::string_view key) REQUIRES_SHARED(mu);
    void grow() REQUIRES(mu);
  };
  static constexpr size_t kShards = 64;

  std::array<Shard, kShards> shards_;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
std::unique_ptr<DB> NewMap();

}  // namespace storage::map
