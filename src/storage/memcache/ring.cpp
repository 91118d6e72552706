/*
 * Maps keys to members by consistent hashing with a bounded load. Add gives a member several
 * points on a ring of hashes, then assigns each of a fixed number of partitions to the first
 * member with room at or after the partition's own hash. Lookups hash a key to a partition and
 * read its owner from that table, without walking the ring. Add takes the lock exclusively, and
 * readers of the members or owners share it.
 */
#include "storage/memcache/ring.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace storage::memcache {

uint64_t hasher::Sum64(std::string_view data) const { return XXH64(data.data(), data.size(), 0); }

void Ring::Add(const std::string& member) {
  platform::MutexLock lock(mu_);
  if (std::find(members_.begin(), members_.end(), member) != members_.end()) return;
  // Work on copies so that a failed placement leaves the ring as it was.
  std::vector<std::string> members = members_;
  std::vector<std::pair<uint64_t, size_t>> points = points_;
  // Points and owners name a member by its position in members, so members already there must keep
  // their order.
  size_t index = members.size();
  members.push_back(member);
  for (int i = 0; i < config_.replicationFactor; ++i) {
    points.emplace_back(hasher_.Sum64(member + std::to_string(i)), index);
  }
  // Equal points (a 64-bit collision) keep a fixed order by member text so
  // that placement stays independent of the join order.
  std::sort(points.begin(), points.end(), [&members](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return members[a.second] < members[b.second];
  });
  std::vector<size_t> owners = distributePartitions(members.size(), points);
  members_ = std::move(members);
  points_ = std::move(points);
  owners_ = std::move(owners);
}

// The division is between integers, so load must make up for the lost remainder: 10 partitions
// over 3 members at load 1 give a cap of 3, room for only 9, and distributePartitions throws. At
// load 1.25 the cap is ceil(3.75) = 4.
double Ring::averageLoadFor(size_t members) const {
  if (members == 0) return 0;
  auto whole = static_cast<double>(config_.partitionCount / static_cast<int>(members));
  return std::ceil(whole * config_.load);
}

double Ring::AverageLoad() const {
  platform::ReaderLock lock(mu_);
  return averageLoadFor(members_.size());
}

std::vector<size_t> Ring::distributePartitions(size_t members,
                                               const std::vector<std::pair<uint64_t, size_t>>& points) const {
  const double avg = averageLoadFor(members);
  std::vector<double> loads(members, 0);
  std::vector<size_t> owners(static_cast<size_t>(config_.partitionCount));
  for (int p = 0; p < config_.partitionCount; ++p) {
    unsigned char bytes[8];
    auto v = static_cast<uint64_t>(p);
    // Bytes are laid out lowest first by hand, so the hash is the same on machines of either byte
    // order; 258 becomes 2, 1, then six zeros.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(v >> (8 * b));
    uint64_t h = hasher_.Sum64(std::string_view(reinterpret_cast<const char*>(bytes), 8));
    auto it = std::lower_bound(points.begin(), points.end(), h,
                               [](const auto& point, uint64_t x) { return point.first < x; });
    size_t idx = it == points.end() ? 0 : static_cast<size_t>(it - points.begin());
    // The walk gives up on the visit that would go all the way round.
    for (size_t visits = 1;; ++visits) {
      // With no points at all the first visit throws, before points[idx] is read.
      if (visits >= points.size()) throw std::runtime_error("not enough room to distribute partitions");
      size_t m = points[idx].second;
      if (loads[m] + 1 <= avg) {
        loads[m] += 1;
        owners[static_cast<size_t>(p)] = m;
        break;
      }
      idx = (idx + 1) % points.size();
    }
  }
  return owners;
}

// Depends on the key and the partition count alone, so a new member can change a partition's owner
// but not a key's partition. partitionCount must be positive, as zero would divide by zero.
int Ring::FindPartitionID(std::string_view key) const {
  return static_cast<int>(hasher_.Sum64(key) % static_cast<uint64_t>(config_.partitionCount));
}

// An empty string means an empty ring or an id out of range. The owner is returned as a copy,
// which stays valid after the lock is released.
std::string Ring::PartitionOwner(int id) const {
  platform::ReaderLock lock(mu_);
  if (members_.empty() || id < 0 || static_cast<size_t>(id) >= owners_.size()) return std::string();
  return members_[owners_[static_cast<size_t>(id)]];
}

std::string Ring::LocateKey(std::string_view key) const { return PartitionOwner(FindPartitionID(key)); }

std::vector<std::string> Ring::Members() const {
  platform::ReaderLock lock(mu_);
  return members_;
}

bool Ring::Empty() const {
  platform::ReaderLock lock(mu_);
  return members_.empty();
}

}  // namespace storage::memcache
