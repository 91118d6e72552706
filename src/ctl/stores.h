// Opening the stores that tarnwickctl reads and writes: the kinds and
// parameters of the service (store kind, address, user, password; the
// factory's three parameters, so a memcache store's user and password name
// further servers, as for the service), with the local kinds opened so
// that a store the running service holds is reported at once, naming its
// lock, instead of waited for:
//   bolt      the file's flock (the service's open waits for it; the
//             tool's does not)
//   leveldb   the LOCK file in its directory
//   cache     the "<snapshot>.lock" file beside the snapshot
// The map kind lives in the service's memory only and cannot be reached.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "storage/db.h"

namespace ctl {

struct StoreTarget {
  std::string kind;
  std::string addr;
  std::string user;
  std::string pass;  // never shown
};

// Opens the store; role names it in errors ("source", "target", "store").
platform::Error OpenStore(const StoreTarget& target, const std::string& role, std::unique_ptr<storage::DB>* db);

}  // namespace ctl
