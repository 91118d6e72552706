/*
 * Stores records in memory, spread over shards that each have their own lock and slot table. A
 * call on one record hashes its namespace and key together, picks the shard from the high bits and
 * probes that shard's slots under its lock. Each record is a single heap block, and a delete
 * replaces it with a marker block instead of emptying the slot. List and Scan lock one shard at a
 * time, so they give no snapshot of the whole store, whereas String holds all the locks at once.
 */
#include "storage/map/map.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/scratch.h"
#include "storage/probe.h"

namespace storage::map {

std::unique_ptr<DB> NewMap() { return std::make_unique<Map>(); }

namespace {

// Where the resolved namespace of a call is joined, so that a lookup
// allocates nothing: a per-thread buffer, borrowed for the call.
struct NamespaceBuffer;
using NsBuffer = platform::ScratchString<NamespaceBuffer>;

uint64_t hashOf(std::string_view ns, std::string_view key) {
  uint64_t h = std::hash<std::string_view>{}(ns);
  uint64_t k = std::hash<std::string_view>{}(key);
  // Mixing the key into the namespace's hash is not symmetric, so namespace a with key b does not
  // simply collide with namespace b with key a.
  h ^= k + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  // A final mix, so that the shard (high bits) and the slot (low bits) do
  // not depend on each other.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Shifting by 58 leaves the top six bits, so the index runs from 0 to 63 and shards_ must have an
// entry for each.
size_t shardOf(uint64_t h) { return static_cast<size_t>(h >> 58); }

}  // namespace

// Lays out the header, namespace, key and value in one block without terminators. For a/b, k and
// xy, 6 bytes follow the header, with the key at offset 3 and the value at 4. An absent value gets
// the length kDeleted, which keeps it distinct from an empty value of length 0.
Map::RecPtr Map::makeRec(uint32_t hash, std::string_view ns, std::string_view key, Value value) {
  const size_t valLen = value ? value->size() : 0;
  void* mem = std::malloc(sizeof(Rec) + ns.size() + key.size() + valLen);
  if (!mem) throw std::bad_alloc();
  RecPtr r(new (mem) Rec{hash, static_cast<uint32_t>(ns.size()), static_cast<uint32_t>(key.size()),
                         value ? static_cast<uint32_t>(valLen) : Rec::kDeleted});
  char* p = r->bytes();
  std::memcpy(p, ns.data(), ns.size());
  std::memcpy(p + ns.size(), key.data(), key.size());
  if (valLen) std::memcpy(p + ns.size() + key.size(), value->data(), valLen);
  return r;
}

// Callers must not pass an empty table: lookups and deletes return before this, and stores grow
// first. The slot returned may hold no record, or a deletion marker, so callers check for both.
Map::Slot* Map::Shard::find(uint64_t h, std::string_view ns, std::string_view key) {
  return ProbeFind(slots, h, [&](const Rec& r) {
    return r.nsLen == ns.size() && r.keyLen == key.size() && r.key() == key && r.ns() == ns;
  });
}

void Map::Shard::grow() { ProbeGrow(&slots); }

Error Map::Get(std::string_view key, Parts parts, std::string* value) {
  NsBuffer buf;
  std::string_view ns = resolveNamespace(parts, buf.get());
  const uint64_t h = hashOf(ns, key);
  Shard& s = shards_[shardOf(h)];
  platform::ReaderLock lock(s.mu);
  if (s.slots.empty()) return ErrNotFound;
  const Slot* slot = s.find(h, ns, key);
  const Rec* r = slot->rec.get();
  if (!r || r->deleted()) return ErrNotFound;
  // Copied while the lock is held, because Set may overwrite these bytes in place.
  value->assign(r->value());
  return Error();
}

Error Map::Set(std::string_view key, Value value, Parts parts) {
  NsBuffer buf;
  std::string_view ns = resolveNamespace(parts, buf.get());
  const uint64_t h = hashOf(ns, key);
  Shard& s = shards_[shardOf(h)];
  platform::MutexLock lock(s.mu);
  if (!value) {
    // Deleting keeps a marker (see the header); a record that never
    // existed leaves nothing behind.
    if (s.slots.empty()) return Error();
    Slot* slot = s.find(h, ns, key);
    // The marker still carries the namespace and key, so a later Set or Create finds this same
    // slot. The count in used does not change.
    if (slot->rec && !slot->rec->deleted()) slot->rec = makeRec(static_cast<uint32_t>(h), ns, key, std::nullopt);
    return Error();
  }
  // Keeps the table at most three quarters full. With 16 slots, the 12th record fits (48 > 48 is
  // false) and a 13th grows first. An empty table grows here too, since 4 > 0.
  if ((s.used + 1) * 4 > s.slots.size() * 3) s.grow();
  Slot* slot = s.find(h, ns, key);
  Rec* r = slot->rec.get();
  // A value of the same length is overwritten in place without allocating; the exclusive lock
  // keeps readers from seeing it half written.
  if (r && !r->deleted() && r->valLen == value->size()) {
    if (!value->empty()) std::memcpy(r->bytes() + ns.size() + key.size(), value->data(), value->size());
    return Error();
  }
  // A marker's slot was counted when first filled, so reviving it must not count it again.
  if (!r) {
    ++s.used;
    slot->hash = static_cast<uint32_t>(h);
  }
  slot->rec = makeRec(static_cast<uint32_t>(h), ns, key, value);
  return Error();
}

Error Map::Create(std::string_view key, std::string_view value, Parts parts) {
  NsBuffer buf;
  std::string_view ns = resolveNamespace(parts, buf.get());
  const uint64_t h = hashOf(ns, key);
  Shard& s = shards_[shardOf(h)];
  platform::MutexLock lock(s.mu);
  if ((s.used + 1) * 4 > s.slots.size() * 3) s.grow();
  Slot* slot = s.find(h, ns, key);
  if (slot->rec && !slot->rec->deleted()) return ErrExists;
  if (!slot->rec) {
    ++s.used;
    slot->hash = static_cast<uint32_t>(h);
  }
  slot->rec = makeRec(static_cast<uint32_t>(h), ns, key, Value(value));
  return Error();
}

Error Map::List(Parts parts, Parts limits, std::vector<std::string>* keys) {
  NsBuffer buf;
  const std::string_view name = resolveNamespace(parts, buf.get());
  Limits lim = resolveLimits(limits);
  for (Shard& s : shards_) {
    platform::ReaderLock lock(s.mu);
    // A namespace's keys are scattered over the shards, so every slot is examined and the keys
    // come out in no particular order.
    for (const Slot& slot : s.slots) {
      const Rec* r = slot.rec.get();
      if (!r || r->deleted() || r->ns() != name) continue;
      std::string_view k = r->key();
      if (lim.lower <= k && k <= lim.upper) keys->emplace_back(k);
    }
  }
  return Error();
}

Error Map::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  // A page size of 0 would keep the paging loop below from advancing.
  pageSize = std::max<size_t>(pageSize, 1);
  std::vector<Record> shard, out;
  for (Shard& s : shards_) {
    shard.clear();
    {
      platform::ReaderLock lock(s.mu);
      for (const Slot& slot : s.slots) {
        const Rec* r = slot.rec.get();
        if (r && !r->deleted() && r->ns().starts_with(under)) shard.push_back(Record{std::string(r->ns()), std::string(r->key()), std::string(r->value())});
      }
    }
    // The lock is released by now, so page may call back into the store. Pages never span shards:
    // 5 records with a page size of 2 give pages of 2, 2 and 1.
    for (size_t i = 0; i < shard.size(); i += pageSize) {
      out.assign(std::make_move_iterator(shard.begin() + i),
                 std::make_move_iterator(shard.begin() + std::min(shard.size(), i + pageSize)));
      if (Error err = page(out)) return err;
    }
  }
  return Error();
}

std::string Map::String() const {
  // Every shard's lock, held through a vector (which the thread-safety
  // analysis cannot follow, hence its exemption).
  std::vector<std::unique_lock<platform::SharedMutex>> locks;
  for (const Shard& s : shards_) locks.emplace_back(s.mu);
  // These pointers refer into the shards, so the locks must stay held until the text is built.
  // Markers are collected too, so a namespace with only deleted records still prints with an empty
  // map.
  std::vector<const Rec*> recs;
  for (const Shard& s : shards_)
    for (const Slot& slot : s.slots)
      if (slot.rec) recs.push_back(slot.rec.get());
  std::sort(recs.begin(), recs.end(), [](const Rec* a, const Rec* b) {
    return a->ns() != b->ns() ? a->ns() < b->ns() : a->key() < b->key();
  });
  std::string out;
  for (size_t i = 0; i < recs.size();) {
    std::string_view ns = recs[i]->ns();
    if (!out.empty()) out.append(",\n");
    out.append("[").append(ns).append("]:[map[");
    bool first = true;
    for (; i < recs.size() && recs[i]->ns() == ns; ++i) {
      if (recs[i]->deleted()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out.append(recs[i]->key()).append(":").append(recs[i]->value());
    }
    out.append("]]");
  }
  return out;
}

}  // namespace storage::map
