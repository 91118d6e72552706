// The store kinds, by number; their names and everything else about them are
// in the kinds table (storage/table.h).
#pragma once

#include <string>
#include <string_view>

namespace storage {

// A signed integer enumeration; values outside 0..10 are valid Type values
// that name no store ("<unknown>").
enum class Type : int {
  MAP = 0,
  REDIS = 1,
  DYNOMITE = 2,
  BOLT = 3,
  COCKROACH = 4,
  CACHE = 5,
  LEVELDB = 6,
  MEMCACHE = 7,
  MEMCACHECLUSTER = 8,
  MONGO = 9,
  MINIO = 10,
};

// The kind's name ("map", "redis", ...); "<unknown>" for any other value.
std::string_view String(Type t);

// The Type whose name equals key lowered by Unicode simple case mapping
// (so "LevelDB" gives LEVELDB and "<UNKNOWN>" gives 11), or -1.
Type TypeFromString(std::string_view key);

}  // namespace storage
