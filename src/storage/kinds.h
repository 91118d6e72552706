// The constructors of the store kinds, as the factory calls them. On success
// *db holds the new store; on error it is left empty and no usable store
// exists. Each kind's own header says how that kind is guarded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"

namespace storage {

std::unique_ptr<DB> NewMap();
Error NewCache(const std::vector<std::string>& path, std::unique_ptr<DB>* db);
Error NewBolt(const std::string& path, std::unique_ptr<DB>* db);
Error NewLevelDB(const std::string& path, std::unique_ptr<DB>* db);
Error NewRedis(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<DB>* db);
Error NewDynomite(const std::string& addr, const std::string& user, const std::string& pass,
                  std::unique_ptr<DB>* db);
Error NewMemcache(const std::string& addr, const std::vector<std::string>& addrs, std::unique_ptr<DB>* db);
Error NewMemcacheCluster(const std::string& addr, const std::vector<std::string>& addrs,
                         std::unique_ptr<DB>* db);
Error NewMongo(const std::string& addr, const std::vector<std::string>& auth, std::unique_ptr<DB>* db);
Error NewMinio(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<DB>* db);

}  // namespace storage
