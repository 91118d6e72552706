// Store kind "memcachecluster": records as items on several memcached
// servers, like "memcache" (same item keys, item format and client), but
// each key's server is chosen by a consistent-hash ring with bounded loads
// over the member texts (see Ring), so the key-to-server map depends only on
// the set of members. The ring is built once, when the store is made.
//
// Thread safety: the store adds no lock of its own. The ring carries a
// reader/writer lock and is only read after construction; the client takes
// connections under its internal lock, and operations run in parallel on
// separate connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/memcache_client.h"
#include "storage/memcache_ring.h"

namespace storage {

// Server selection by the ring: a key's server is the owner of its
// partition, dialled over TCP by the member's host:port text.
class serverSelector : public ServerSelector {
 public:
  Ring hash;

  Error PickServer(std::string_view key, netAddr* server) const override;
  Error Each(const std::function<Error(const netAddr&)>& each) const override;
};

class MemcacheCluster : public DB {
 public:
  explicit MemcacheCluster(std::unique_ptr<serverSelector> selector) : db(std::move(selector)) {}

  // Sends nothing and keeps the pooled connections: the store stays usable.
  Error Close() override { return Error(); }
  // A miss gives ErrNotFound; other client errors pass unchanged.
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  // Always fails with "not impl".
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  bool MayBlock() const override { return true; }

 private:
  Client db;
};

}  // namespace storage
