#include <exception>
#include <string>

#include "storage/db.h"
#include "storage/table.h"

namespace storage {

Error New(Type key, const std::vector<std::string>& params, std::unique_ptr<DB>* db) {
  db->reset();
  const Kind* kind = FindKind(key);
  if (!kind || !kind->make) return ErrNotImpl;
  Error err;
  try {
    err = kind->make(Params(params), db);
  } catch (const std::exception& e) {
    db->reset();
    return Error::New("panic making " + std::string(kind->name) + ": " + e.what());
  } catch (...) {
    db->reset();
    return Error::New("panic making " + std::string(kind->name) + ": unknown failure");
  }
  if (err) db->reset();
  return err;
}

}  // namespace storage
