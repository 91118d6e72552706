#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/log.h"
#include "storage/cache/cache.h"
#include "storage/metered.h"
#include "storage/workers.h"

namespace server {

Server::Server(std::unique_ptr<storage::DB> store, const config::Settings& settings, bool countResults,
               std::shared_ptr<platform::WorkerPool> workers)
    : store_(std::make_unique<storage::OnWorkers>(std::move(store), std::move(workers))),
      accessHeader_(settings.accessHeader),
      countResults_(countResults) {
  // Start-up pass: every key listed in the namespace "access" gets an
  // absent value under key "access" in the namespace named by that key.
  // Errors are ignored; the pass is best effort. But a store that does not
  // answer it within its start-up deadline cannot serve: the start ends
  // there, as for a store that cannot be made, naming the store's address.
  std::vector<std::string> accesses;
  if (store_->List({"access"}, {}, &accesses) == storage::ErrStartDeadline) {
    platform::LogFatal(std::string(storage::String(storage::TypeFromString(settings.Store))) + " " + settings.StoreAddr +
                       ": " + storage::ErrStartDeadline.message());
    std::exit(2);
  }
  for (const std::string& key : accesses) (void)store_->Set("access", std::nullopt, {key});
  router_ = router::New();
}

platform::AsyncMutex& Server::stripe(std::string_view key) {
  return userLocks_[std::hash<std::string_view>{}(key) % userLocks_.size()];
}

std::unique_ptr<Server> New(const config::Settings& settings, bool meterStore,
                            std::shared_ptr<platform::WorkerPool> workers) {
  storage::Type kind = storage::TypeFromString(settings.Store);
  std::unique_ptr<storage::DB> db;
  if (platform::Error err = storage::New(kind, {settings.StoreAddr, settings.StoreUser, settings.StorePass}, &db)) {
    platform::LogFatal(err.message());
    std::exit(2);
  }
  if (settings.cacheSnapshotInterval.count() > 0) {
    if (auto* cache = dynamic_cast<storage::cache::Cache*>(db.get())) {
      cache->SnapshotEvery(settings.cacheSnapshotInterval);
    } else {
      platform::Log("TARNWICK_CACHE_SNAPSHOT_INTERVAL is for the cache kind only; the " +
                    std::string(storage::String(kind)) + " kind ignores it");
    }
  }
  if (meterStore) db = std::make_unique<storage::Metered>(std::move(db));
  if (!db->CreateIsAtomic()) {
    platform::Log("store kind " + std::string(storage::String(kind)) +
                  " cannot create records atomically across processes: service processes sharing this store may "
                  "each register one name, or hand out different access values for one user");
  }
  return std::make_unique<Server>(std::move(db), settings, meterStore, std::move(workers));
}

}  // namespace server
