// A consistent-hash ring with bounded loads, which decides on which member
// each key lives.
//
// Every member puts replicationFactor points on the ring: the hash of the
// member's text followed by i in decimal, for i = 0..replicationFactor-1.
// Keys fall into partitionCount partitions (hash of the key modulo the
// count). Each partition p is owned by a member found by walking the ring
// from the first point >= hash(p as 8 little-endian bytes), wrapping, to the
// first member whose load stays within the average load
// ceil((partitionCount / members) * loadFactor), the division in whole
// numbers. Placement is recomputed from nothing on each join, so it depends
// only on the set of member texts, never on their order.
//
// Thread safety: a reader/writer lock guards the ring; lookups share it,
// Add holds it exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"

namespace storage::memcache {

// XXH64 with seed 0: every hash of the ring.
struct hasher {
  uint64_t Sum64(std::string_view data) const;
};

// The ring's settings; the defaults are the ones the cluster store uses.
struct RingConfig {
  int partitionCount = 71;
  int replicationFactor = 20;
  double load = 1.25;
};

class Ring {
 public:
  using Config = RingConfig;
  Ring() = default;
  explicit Ring(Config config) : config_(config) {}

  // Adds a member (a text already present is ignored) and recomputes the
  // placement. Throws std::runtime_error("not enough room to distribute
  // partitions") when some partition finds no member with room; the ring is
  // then left as it was.
  void Add(const std::string& member);

  // The owner of key's partition; empty when the ring has no member.
  std::string LocateKey(std::string_view key) const;
  int FindPartitionID(std::string_view key) const;
  // The owner of partition id; empty when the ring has no member.
  std::string PartitionOwner(int id) const;
  std::vector<std::string> Members() const;
  // True when the ring has no member (without copying the members).
  bool Empty() const;
  double AverageLoad() const;

 private:
  double averageLoadFor(size_t members) const;
  std::vector<size_t> distributePartitions(size_t members,
                                           const std::vector<std::pair<uint64_t, size_t>>& points) const;

  Config config_;
  hasher hasher_;
  mutable platform::SharedMutex mu_;
  std::vector<std::string> members_ GUARDED_BY(mu_);
  std::vector<std::pair<uint64_t, size_t>> points_ GUARDED_BY(mu_);  // (point, member index), ascending
  std::vector<size_t> owners_ GUARDED_BY(mu_);                       // partition -> member index
};

}  // namespace storage::memcache
