/*
 * Turns a store target into an open database or an error that names the role. OpenStore rejects
 * unusable kinds and empty addresses before touching a store, opens bolt through its own class and
 * the other kinds through storage::New, and adds a hint to errors that mean another process holds
 * the store. It knows those by their text, so the searched phrases must match the messages the
 * stores give.
 */
#include "ctl/stores.h"

#include "platform/text.h"
#include "storage/bolt/bolt.h"
#include "storage/type.h"

namespace ctl {

namespace {

const char* const kKinds = "cache, bolt, leveldb, redis, dynomite, memcache, memcachecluster, mongo, minio";

const char* const kHeldHint = ": stop the service first (revoke and delete can go through its management port, -admin URL)";

}  // namespace

platform::Error OpenStore(const StoreTarget& target, const std::string& role, std::unique_ptr<storage::DB>* db) {
  using storage::Type;
  if (target.kind.empty()) return platform::Error::New(role + ": no store kind given (one of " + kKinds + ")");
  Type t = storage::TypeFromString(target.kind);
  const int v = static_cast<int>(t);
  // The cast lets a value outside 0 to 10 be refused along with COCKROACH, before t is used to
  // name or open a store.
  if (v < 0 || v > 10 || t == Type::COCKROACH)
    return platform::Error::New(role + ": unknown store kind \"" + target.kind + "\" (one of " + kKinds + ")");
  if (t == Type::MAP)
    return platform::Error::New(role + ": the map kind keeps its records in the service's memory only; no tool can reach them");
  if (target.addr.empty()) return platform::Error::New(role + ": no store address given for the " + target.kind + " kind");
  const std::string name = role + " (" + std::string(storage::String(t)) + " " + target.addr + ")";
  if (t == Type::BOLT) {
    std::unique_ptr<storage::bolt::Bolt> b;
    if (platform::Error err = storage::bolt::Bolt::Open(target.addr, &b, false)) {
      std::string msg = err.message();
      if (msg.find("in use by another process") != std::string::npos) msg += kHeldHint;
      return platform::Error::New(name + ": " + msg);
    }
    *db = std::move(b);
    return {};
  }
  platform::Error err = storage::New(t, {target.addr, target.user, target.pass}, db);
  if (!err) return {};
  std::string msg = err.message();
  // LevelDB: "IO error: lock <dir>/LOCK: Resource temporarily unavailable"
  // (or "already held by process" within one process).
  if (t == Type::LEVELDB && msg.find("lock ") != std::string::npos && msg.find("/LOCK") != std::string::npos) {
    // The text before "lock " is cut off: "IO error: lock /d/LOCK: busy" becomes "in use by
    // another process (lock /d/LOCK: busy)" and the hint.
    msg = "in use by another process (" + msg.substr(msg.find("lock ")) + ")" + kHeldHint;
  } else if (t == Type::CACHE && msg.find("in use by another process") != std::string::npos) {
    msg += kHeldHint;
  }
  return platform::Error::New(name + ": " + msg);
}

}  // namespace ctl
