#include "storage/memcachecluster.h"

#include "storage/kinds.h"
#include "storage/memcache.h"

namespace storage {

Error serverSelector::PickServer(std::string_view key, netAddr* server) const {
  std::string owner = hash.LocateKey(key);
  if (hash.Members().empty()) return ErrNoServers;
  *server = netAddr{"tcp", std::move(owner)};
  return Error();
}

Error serverSelector::Each(const std::function<Error(const netAddr&)>& each) const {
  for (const std::string& m : hash.Members()) {
    if (Error err = each(netAddr{"tcp", m})) return err;
  }
  return Error();
}

Error MemcacheCluster::Get(std::string_view key, Parts ns, std::string* value) {
  return db.Get(memcacheKey(key, ns), value);
}

Error MemcacheCluster::Set(std::string_view key, Value value, Parts ns) {
  return db.Set(memcacheKey(key, ns), value.value_or(std::string_view()));
}

Error MemcacheCluster::List(Parts, Parts, std::vector<std::string>*) { return Error::New("not impl"); }

// Members are the further addresses in their order, then the address, each
// text unchanged (an empty one included, which then fails the reachability
// check). Placement comes first: with more members than partitions it throws
// "not enough room to distribute partitions", which the factory reports as
// its construction failure. Then every member must accept a TCP connection.
Error NewMemcacheCluster(const std::string& addr, const std::vector<std::string>& addrs,
                         std::unique_ptr<DB>* db) {
  auto selector = std::make_unique<serverSelector>();
  for (const std::string& a : addrs) selector->hash.Add(a);
  selector->hash.Add(addr);
  Error err = selector->Each([&](const netAddr& m) {
    Error e = memcacheDialCheck(m.String());
    if (!e) return e;
    return Error::New("memcache: dial tcp " + memcacheEntryName(m.String(), addr, addrs) + ": " + e.message());
  });
  if (err) return err;
  *db = std::make_unique<MemcacheCluster>(std::move(selector));
  return Error();
}

}  // namespace storage
