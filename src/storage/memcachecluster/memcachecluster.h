// Store kind "memcachecluster": records as items on several memcached
// servers, like "memcache" (same item keys, item format and client), but
// each key's server is chosen by a consistent-hash ring with bounded loads
// over the member texts (see memcache::Ring), so the key-to-server map depends only on
// the set of members. The ring is built once, when the store is made.
//
// Thread safety: the store adds no lock of its own. The ring carries a
// reader/writer lock and is only read after construction; the client
// pipelines concurrent operations on at most four connections per member,
// two of them kept open when idle (see memcache/client.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/memcache/memcache.h"
#include "storage/memcache/client.h"
#include "storage/memcache/ring.h"

namespace storage::memcachecluster {

// Server selection by the ring: a key's server is the owner of its
// partition, dialled over TCP by the member's host:port text.
class RingSelector : public memcache::Selector {
 public:
  memcache::Ring hash;

  // Copies the ring's placement into a table that PickServer then reads
  // without the ring's lock; the ring must not change afterwards (the store
  // freezes it once it is built: every request picks a server, and a shared
  // lock taken by every I/O thread for each of them costs more than the
  // lookup itself).
  void Freeze();

  Error PickServer(std::string_view key, memcache::NetAddr* server) const override;
  Error Each(const std::function<Error(const memcache::NetAddr&)>& each) const override;

 private:
  std::vector<memcache::NetAddr> owners_;  // by partition, once frozen
};

// The memcache store over the ring: the same records, commands and client,
// only the choice of server differs.
class MemcacheCluster : public memcache::Memcache {
 public:
  explicit MemcacheCluster(std::unique_ptr<RingSelector> selector) : memcache::Memcache(std::move(selector)) {}
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewMemcacheCluster(const std::string& addr, const std::vector<std::string>& addrs,
                         std::unique_ptr<DB>* db);

}  // namespace storage::memcachecluster
