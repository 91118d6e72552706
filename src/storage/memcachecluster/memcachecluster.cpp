#include "storage/memcachecluster/memcachecluster.h"


namespace storage::memcachecluster {

void RingSelector::Freeze() {
  owners_.clear();
  if (hash.Empty()) return;
  for (int p = 0;; ++p) {
    std::string owner = hash.PartitionOwner(p);
    if (owner.empty()) break;  // past the last partition
    owners_.push_back(memcache::NetAddr{"tcp", std::move(owner)});
  }
}

Error RingSelector::PickServer(std::string_view key, memcache::NetAddr* server) const {
  if (!owners_.empty()) {
    *server = owners_[static_cast<size_t>(hash.FindPartitionID(key)) % owners_.size()];
    return Error();
  }
  std::string owner = hash.LocateKey(key);
  if (hash.Empty()) return memcache::ErrNoServers;
  *server = memcache::NetAddr{"tcp", std::move(owner)};
  return Error();
}

Error RingSelector::Each(const std::function<Error(const memcache::NetAddr&)>& each) const {
  for (const std::string& m : hash.Members()) {
    if (Error err = each(memcache::NetAddr{"tcp", m})) return err;
  }
  return Error();
}

// Members are the further addresses in their order, then the address, each
// text unchanged (an empty one included, which then fails the reachability
// check). Placement comes first: with more members than partitions it throws
// "not enough room to distribute partitions", which the factory reports as
// its construction failure. Then every member must accept a TCP connection.
Error NewMemcacheCluster(const std::string& addr, const std::vector<std::string>& addrs,
                         std::unique_ptr<DB>* db) {
  auto selector = std::make_unique<RingSelector>();
  for (const std::string& a : addrs) selector->hash.Add(a);
  selector->hash.Add(addr);
  Error err = selector->Each([&](const memcache::NetAddr& m) {
    Error e = memcache::DialCheck(m.String());
    if (!e) return e;
    return Error::New("memcache: dial tcp " + memcache::memcacheEntryName(m.String(), addr, addrs) + ": " + e.message());
  });
  if (err) return err;
  selector->Freeze();
  *db = std::make_unique<MemcacheCluster>(std::move(selector));
  return Error();
}

}  // namespace storage::memcachecluster
