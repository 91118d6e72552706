/*
 * Turns a store kind and a list of text parameters into a store. New empties *db, lets make choose
 * the constructor, and turns an exception thrown on the way into an error, so a failure leaves *db
 * empty. Parameters are read through param and rest, which throw on a short list instead of
 * reading past its end.
 */
#include <exception>
#include <string>

#include "storage/db.h"
#include "storage/kinds.h"

namespace storage {

namespace {
// Raised when the factory reads a parameter the list does not have; turned
// into the "panic making" error like any other failure during construction.
struct ParamOutOfRange : std::exception {
  std::string text;
  ParamOutOfRange(size_t i, size_t n)
      : text("runtime error: index out of range [" + std::to_string(i) + "] with length " + std::to_string(n)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

const std::string& param(const std::vector<std::string>& params, size_t i) {
  if (i >= params.size()) throw ParamOutOfRange(i, params.size());
  return params[i];
}

// A from equal to the size is allowed and gives an empty list: with one parameter, rest(p, 1) is
// empty, while with none it throws.
std::vector<std::string> rest(const std::vector<std::string>& params, size_t from) {
  if (from > params.size()) throw ParamOutOfRange(from, params.size());
  return std::vector<std::string>(params.begin() + static_cast<std::ptrdiff_t>(from), params.end());
}

Error make(Type key, const std::vector<std::string>& p, std::unique_ptr<DB>* db) {
  switch (key) {
    case Type::MAP:
      *db = NewMap();
      return Error();
    case Type::REDIS: {
      // All three are read before the constructor is called, so a list of two throws "index out of
      // range [2] with length 2" and no store is begun.
      const std::string &addr = param(p, 0), &user = param(p, 1), &pass = param(p, 2);
      return NewRedis(addr, user, pass, db);
    }
    case Type::DYNOMITE: {
      const std::string &addr = param(p, 0), &user = param(p, 1), &pass = param(p, 2);
      return NewDynomite(addr, user, pass, db);
    }
    case Type::BOLT:
      return NewBolt(param(p, 0), db);
    case Type::CACHE:
      return NewCache(p, db);
    case Type::LEVELDB:
      return NewLevelDB(param(p, 0), db);
    case Type::MEMCACHE: {
      const std::string& addr = param(p, 0);
      return NewMemcache(addr, rest(p, 1), db);
    }
    case Type::MEMCACHECLUSTER: {
      const std::string& addr = param(p, 0);
      return NewMemcacheCluster(addr, rest(p, 1), db);
    }
    case Type::MONGO: {
      const std::string& addr = param(p, 0);
      return NewMongo(addr, rest(p, 1), db);
    }
    case Type::MINIO: {
      const std::string &addr = param(p, 0), &user = param(p, 1), &pass = param(p, 2);
      return NewMinio(addr, user, pass, db);
    }
    default:
      return ErrNotImpl;
  }
}
}  // namespace

Error New(Type key, const std::vector<std::string>& params, std::unique_ptr<DB>* db) {
  db->reset();
  Error err;
  try {
    err = make(key, params, db);
  } catch (const std::exception& e) {
    db->reset();
    return Error::New("panic making " + std::string(String(key)) + ": " + e.what());
  } catch (...) {
    db->reset();
    return Error::New("panic making " + std::string(String(key)) + ": unknown failure");
  }
  // A returned error, unlike a thrown one, passes neither handler, so whatever a constructor left
  // in *db is dropped here.
  if (err) db->reset();
  return err;
}

}  // namespace storage
