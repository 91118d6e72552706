// The leveldb store: every record in a LevelDB database, a directory on the
// local disk.
//
// One engine entry per record, keyed by the composite key
// joinPath(namespace, key); nothing else is stored. A namespace or key
// holding "/", "." or ".." elements can therefore share an entry with
// another record (namespace a/b with the empty key and namespace a with key
// b are both the entry a/b), and a deeper namespace lists inside a shallower
// one (key k in namespace a/b lists in namespace a as b/k).
//
// Get reads through a snapshot of its own; Set is one write batch (a put, or
// a delete for an absent value) and is not flushed to disk before it
// returns; List walks the keys that begin with joinPath(namespace) in
// ascending byte-wise order, keeps those between joinPath(namespace, lower)
// and joinPath(namespace, upper), and strips the leading "namespace/".
// Tables carry Bloom filters of 32 bits per key.
//
// Opening creates the directory (and missing parents, mode 0755 less the
// umask) and an empty database if nothing is there. LevelDB locks the
// directory while it is open: a second opener fails at once with LevelDB's
// lock error. A second open inside this process is refused before LevelDB
// sees it: LevelDB would open and close its lock file to find out, and
// closing any descriptor of that file drops the process's POSIX lock on it,
// leaving the first store open but unlocked for other processes.
//
// Thread safety: LevelDB guards itself, so Get, List and Set need no lock of
// the store's. A reader/writer lock over the engine handle is held shared by
// every call and exclusively by Close, so Close waits for running calls and
// later calls fail with ErrClosed instead of touching a deleted engine.
#pragma once

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <string>

#include "storage/db.h"

namespace storage {

class LevelDB : public DB {
 public:
  // Any call after Close.
  static const Error ErrClosed;  // "leveldb: closed"

  // Opens (creating it if missing) the database directory at path. On error
  // *db is left empty.
  static Error Open(const std::string& path, std::unique_ptr<LevelDB>* db);

  ~LevelDB() override;
  LevelDB(const LevelDB&) = delete;
  LevelDB& operator=(const LevelDB&) = delete;

  // Closes the engine and releases the directory lock. Safe to call twice.
  Error Close() override;
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  // Keys in ascending order of their composite keys (see above).
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  // The composite key: names that clean to one path are one record.
  std::string RecordKey(std::string_view key, Parts ns) const override { return joinPath({resolveNamespace(ns), key}); }

 private:
  LevelDB() = default;

  mutable std::shared_mutex mu_;  // guards db_ against Close, see above
  // Declared before db_ so that it outlives the engine that uses it.
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  // The directory's identity in the process-wide table of open databases.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool registered_ = false;
};

}  // namespace storage
