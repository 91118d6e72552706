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
// One process per snapshot: opening takes an exclusive flock on
// "<file>.lock" beside the snapshot (created, mode 0666 less the umask, and
// never removed), held until the store goes away; a second opener of the same
// file fails at once. The lock is on a file of its own because Close replaces
// the snapshot by renaming a new file over it, so a lock on the snapshot
// itself would stay behind on the old inode. Where the directory cannot be
// written and no lock file exists, the snapshot file itself is locked: no
// rename can happen there, Close rewrites the file in place.
//
// Opening refuses a snapshot that could never be written: a missing
// directory, or one this process may not write when the file is missing or
// not writable either. A snapshot that exists but does not load (damaged,
// truncated, foreign, unreadable; an empty file counts as an empty
// snapshot) is renamed aside to
// "<file>.damaged-<unix time>" before anything can replace it, with one log
// line, and the store starts empty; if it cannot be moved, opening fails.
// A path that names a directory (the service's default address) or another
// non-file keeps the old behaviour: one log line, no snapshot, Close fails.
// Once the lock is held, the temporary files of writes that never finished
// (".<file>.tmp-<pid>-<n>" beside the snapshot, left by a process killed
// while writing) are removed, with one log line.
//
// Guarding: the item cache guards itself, one reader/writer lock per shard
// of its table (see cache/items.h): Get holds its record's shard shared, Set
// and Create hold it exclusively, List's copy and writing the snapshot go
// shard by shard, one shard's lock at a time. A mutex of the store lets one
// write of the snapshot file (Close's or a timed one) run at a time. Every
// call may come from any thread, Close included: a snapshot holds every
// record whose Set or Create returned before its write began; one written
// while it runs may or may not be in it, and of two written one after the
// other while it runs the later may be in it without the earlier. (The
// service closes the store only once every handler has returned, so its
// last snapshot sees no such race; a timed snapshot, written while requests
// go on, holds at least every record acknowledged before it began.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"
#include "storage/cache/items.h"
#include "storage/db.h"

namespace storage::cache {

class Cache : public DB {
 public:
  // path empty: no snapshot file. Otherwise see above. On error *db is left
  // empty.
  static Error Open(const std::string& path, std::unique_ptr<Cache>* db);
  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Writes the snapshot (nothing when there is no snapshot path). The store
  // stays usable, and a later Close writes the snapshot again.
  Error Close() override;
  // Writes the snapshot in the background, on a thread of the store's own,
  // every interval (counted from the end of one write to the start of the
  // next) while the store serves, as Close would; nothing where the store
  // keeps no snapshot. Each write holds every record whose Set or Create
  // returned before it began (see above). A failed write is logged (once
  // for each new error, and once when writing works again) and tried again
  // an interval later. Called at most once, before the store is used.
  void SnapshotEvery(std::chrono::nanoseconds interval);
  // Rises while a snapshot is being written (any write: Close's or one
  // that Close waits for).
  uint64_t CloseProgress() const override { return items_.SaveProgress(); }
  // ErrNotFound for a missing record.
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  // The composite keys (namespace, "/", key) of every record of the whole
  // table between joinPath(ns, lower) and joinPath(ns, upper), in no
  // defined order; so a listing of "a" also gives the records of "a/b".
  // Never fails.
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  // An absent value is stored as an empty one. Never fails.
  Error Set(std::string_view key, Value value, Parts ns) override;
  // The check and the store as one step under the record's shard lock (an
  // expired record counts as absent, as for Get): atomic among all callers,
  // since one process owns the snapshot. ErrExists where a record is.
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  // Erases the item.
  Error Delete(std::string_view key, Parts ns) override;
  // Shard by shard of the item table (one shard's copy at a time); each
  // composite key split at its last "/". Never fails by itself.
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;
  // The composite key: names that clean to one path are one record.
  std::string RecordKey(std::string_view key, Parts ns) const override { return compositeKey(key, ns); }

 private:
  explicit Cache(std::string path);
  static std::string compositeKey(std::string_view key, Parts ns);
  // Checks, locks and loads the snapshot at path_ (see above).
  Error prepare();
  // Removes the temporary files that unfinished writes of the snapshot
  // <dir>/<base> left (a process killed while writing it), with one log
  // line. Called with the snapshot's lock held, so no write of another
  // process can be under way; only regular files named exactly as this
  // store names them are touched.
  void removeLeftovers(const std::string& dir, const std::string& base);

  std::string path_;
  std::string target_;  // path_ with symbolic links followed
  int lockFd_ = -1;  // held with flock(LOCK_EX) while the store lives
  bool keepsSnapshot_ = false;  // a snapshot path that names a file (or none yet)
  // One write of the snapshot file at a time (it guards the file, no member).
  platform::Mutex closeMu_;
  cache::ItemTable items_;
  // The timed writes (SnapshotEvery); stopped and joined by the destructor
  // before the lock is let go. timerMu_ is their wait's only (the stop is
  // the jthread's).
  platform::Mutex timerMu_;
  std::condition_variable_any timerCv_;
  std::jthread snapshotter_;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewCache(const std::vector<std::string>& path, std::unique_ptr<DB>* db);

}  // namespace storage::cache
