#include "storage/table.h"

#include <array>
#include <optional>

#include "storage/bolt/bolt.h"
#include "storage/cache/cache.h"
#include "storage/dynomite/dynomite.h"
#include "storage/leveldb/leveldb.h"
#include "storage/map/map.h"
#include "storage/memcache/memcache.h"
#include "storage/memcachecluster/memcachecluster.h"
#include "storage/minio/minio.h"
#include "storage/mongo/mongo.h"
#include "storage/redis/redis.h"

namespace storage {

Params::OutOfRange::OutOfRange(size_t i, size_t n)
    : text("runtime error: index out of range [" + std::to_string(i) + "] with length " + std::to_string(n)) {}

const std::string& Params::at(size_t i) const {
  if (i >= all_.size()) throw OutOfRange(i, all_.size());
  return all_[i];
}

std::vector<std::string> Params::from(size_t i) const {
  if (i > all_.size()) throw OutOfRange(i, all_.size());
  return std::vector<std::string>(all_.begin() + static_cast<std::ptrdiff_t>(i), all_.end());
}

namespace {
// Address, user and password, read in that order so that a short list names
// the first missing index.
template <Error (*New)(const std::string&, const std::string&, const std::string&, std::unique_ptr<DB>*)>
Error addrUserPass(const Params& p, std::unique_ptr<DB>* db) {
  const std::string &addr = p.at(0), &user = p.at(1), &pass = p.at(2);
  return New(addr, user, pass, db);
}

// One address, then the rest of the list.
template <Error (*New)(const std::string&, const std::vector<std::string>&, std::unique_ptr<DB>*)>
Error addrRest(const Params& p, std::unique_ptr<DB>* db) {
  const std::string& addr = p.at(0);
  return New(addr, p.from(1), db);
}

// One path.
template <Error (*New)(const std::string&, std::unique_ptr<DB>*)>
Error path(const Params& p, std::unique_ptr<DB>* db) {
  return New(p.at(0), db);
}

constexpr std::array<Kind, 11> kKinds = {{
    {Type::MAP, "map", [](const Params&, std::unique_ptr<DB>* db) {
       *db = map::NewMap();
       return Error();
     }, true, "unused"},
    {Type::REDIS, "redis", addrUserPass<redis::NewRedis>, true, "host:port, user, password"},
    {Type::DYNOMITE, "dynomite", addrUserPass<dynomite::NewDynomite>, true, "host:port of the proxy, user, password"},
    {Type::BOLT, "bolt", path<bolt::NewBolt>, true, "a file path"},
    {Type::COCKROACH, "cockroach", nullptr, true, "none: a known name without a store"},
    {Type::CACHE, "cache", [](const Params& p, std::unique_ptr<DB>* db) { return cache::NewCache(p.all(), db); }, true,
     "the snapshot file (none: no snapshot)"},
    {Type::LEVELDB, "leveldb", path<leveldb::NewLevelDB>, true, "the directory"},
    {Type::MEMCACHE, "memcache", addrRest<memcache::NewMemcache>, true, "host:port, then further servers"},
    {Type::MEMCACHECLUSTER, "memcachecluster", addrRest<memcachecluster::NewMemcacheCluster>, true, "three servers, all required"},
    {Type::MONGO, "mongo", addrRest<mongo::NewMongo>, true, "host:port or a mongodb:// URI, user, password"},
    {Type::MINIO, "minio", addrUserPass<minio::NewMinio>, false, "host:port or https://host:port, access key, secret key"},
}};

constexpr bool numberedInOrder() {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<size_t>(kKinds[i].type) != i) return false;
  return true;
}
static_assert(numberedInOrder(), "row i of the kinds table must have Type i");

constexpr std::string_view kUnknown = "<unknown>";

// Lowers UTF-8 text by Unicode simple case mapping, as far as the result
// can still equal one of the (ASCII) kind names: ASCII letters, U+212A
// KELVIN SIGN (to k) and U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE (to i)
// are the only characters whose lower case is ASCII. Any other non-ASCII
// character, and any invalid byte, makes a match impossible: nullopt.
std::optional<std::string> lowerToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // U+212A is E2 84 AA; U+0130 is C4 B0.
    if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}
}  // namespace

std::span<const Kind> Kinds() { return kKinds; }

const Kind* FindKind(Type t) {
  int v = static_cast<int>(t);
  if (v >= 0 && v < static_cast<int>(kKinds.size())) return &kKinds[static_cast<size_t>(v)];
  return nullptr;
}

std::string_view String(Type t) {
  const Kind* k = FindKind(t);
  return k ? k->name : kUnknown;
}

Type TypeFromString(std::string_view key) {
  std::optional<std::string> lower = lowerToAscii(key);
  if (!lower) return static_cast<Type>(-1);
  for (const Kind& k : kKinds)
    if (*lower == k.name) return k.type;
  // Values past the table up to 29 are all named "<unknown>", so the first
  // of them is the one that "<unknown>" gives.
  if (*lower == kUnknown) return static_cast<Type>(kKinds.size());
  return static_cast<Type>(-1);
}

}  // namespace storage
