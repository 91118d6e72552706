#include "storage/dynomite/dynomite.h"


namespace storage::dynomite {

Error NewDynomite(const std::string& addr, const std::string& user, const std::string& pass,
                  std::unique_ptr<DB>* db) {
  db->reset();
  std::unique_ptr<redis::Redis> r;
  if (Error e = redis::newRedis(addr, user, pass, &r)) return e;
  *db = std::make_unique<Dynomite>(std::move(r));
  return Error();
}

}  // namespace storage::dynomite
