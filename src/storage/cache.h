// The cache store kind: every record in one in-process item cache under the
// composite key joinPath(namespace, key), carried across process runs by a
// snapshot file that is read once when the store is made and written by
// Close.
//
// Records of different namespaces share the one table, so a namespace or key
// holding "/", "." or ".." elements can land on another record's composite
// key: namespace "a/b" with the empty key and namespace "a" with key "b" are
// one record.
//
// Guarding: the item cache's own reader/writer lock guards the table (Get
// and List's copy hold it shared, Set holds it exclusively, writing the
// snapshot holds it shared while encoding); a mutex of the store lets one
// Close write the snapshot file at a time. Every call may come from any
// thread.
#pragma once

#include <mutex>
#include <string>

#include "storage/cache/items.h"
#include "storage/db.h"

namespace storage {

class Cache : public DB {
 public:
  // path empty: no snapshot file. Otherwise a snapshot found at path is
  // loaded; a missing, unreadable or undecodable one leaves the store empty
  // and is not reported. A path naming a directory or another non-file is
  // reported with one log line, as Close can never write there.
  explicit Cache(std::string path);

  // Writes the snapshot (nothing when there is no snapshot path). The store
  // stays usable, and a later Close writes the snapshot again.
  Error Close() override;
  // ErrNotFound for a missing record.
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  // The composite keys (namespace, "/", key) of every record of the whole
  // table between joinPath(ns, lower) and joinPath(ns, upper), in no
  // defined order; so a listing of "a" also gives the records of "a/b".
  // Never fails.
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  // An absent value is stored as an empty one. Never fails.
  Error Set(std::string_view key, Value value, Parts ns) override;
  // The composite key: names that clean to one path are one record.
  std::string RecordKey(std::string_view key, Parts ns) const override { return compositeKey(key, ns); }
  bool MayBlock() const override { return false; }

 private:
  static std::string compositeKey(std::string_view key, Parts ns);

  std::string path_;
  std::mutex closeMu_;
  cache::ItemTable items_;
};

}  // namespace storage
