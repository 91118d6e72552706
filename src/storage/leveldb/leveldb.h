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
// Get reads the state as of its start (the engine reads at the latest
// sequence number, as through a snapshot of its own); Set is one write
// batch (a put, or a delete for an absent value) and is not flushed to disk
// before it returns; List walks the keys that begin with joinPath(namespace) in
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
// A failed write (a full disk, an I/O error, a directory made read-only)
// can leave a torn record at the end of LevelDB's log, and LevelDB goes on
// appending behind it: recovery then drops whole blocks of later,
// acknowledged writes. So no write is acknowledged into a log that saw a
// failure: after a failed Write every Set first closes and reopens the
// engine, which replays the log up to the tear, moves what it holds into a
// table and starts a new log, and then tries its write. One process can
// hold the directory only once, so a reopen must close the engine before it
// opens the new one; it is therefore tried only where LevelDB can open the
// directory for writing (its lock file and the directory writable, as
// access(2) tells, which opens nothing). Until then the engine that is open
// stays open and serves Get and List, and every Set fails. Where the reopen
// cannot write (the disk still full), the engine is opened as it is, for
// reads only, and a later Set tries again. Where even that fails, the store
// has no engine: every call fails with the open's error, and a read (Get,
// List, Scan) tries the reopen again, at most once a second (in the blocking
// forms only, which the service makes on a worker: see Waits), so that the
// store comes back by itself, with or without writes, once the fault ends.
// Each outage is logged once when writes begin to fail, once if the engine
// is lost, and once when writes work again.
//
// Thread safety: LevelDB guards itself, so Get and List need no lock of the
// store's. Writes (Set, Create, CreateMany, Delete) run one at a time
// (writeMu_): a write that succeeds knows that no failed write came before
// it in the same log, which LevelDB's own grouping of concurrent writers
// could not tell, and a Create's check and put have nothing between them. A reader/writer lock over
// the engine handle (mu_, a ReadMostlyMutex: its shared holds on different
// threads share no cache line) is held shared by Get, List and a Set's
// write and exclusively by a reopen, which also holds writeMu_ (taken first), so a
// reopen never pulls the engine from under a running call. Close is never
// concurrent with a call (the store contract's lifecycle rule); it takes
// the lock only because it writes the same fields. Calls after Close fail
// with ErrClosed.
#pragma once

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/read_mostly.h"
#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace storage::leveldb {

class LevelDB : public DB {
 public:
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
  // The check and the put under writeMu_, which every write holds, so of
  // concurrent Creates of one record exactly one succeeds. CreateMany
  // checks its page and writes what is missing as one write batch.
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  void CreateMany(std::span<const Record> records, std::vector<Error>* errs) override;
  // The engine's Delete of the composite key (Set with an absent value).
  Error Delete(std::string_view key, Parts ns) override { return Set(key, std::nullopt, ns); }
  // The whole key space in order, one iterator per page (each page seeks
  // past the last key of the one before), so no iterator or lock is held
  // while page runs; each composite key split at its last "/".
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;
  // A write may sleep in the engine's throttle of level-0 files; reads never
  // do, except to reopen an engine that was lost (see above), which only
  // the blocking forms do: the asynchronous reads answer from the engine
  // there is, and Waits tells when a read is due to try the reopen.
  void GetAsync(std::string_view key, Parts ns, std::string* value, Done done) override;
  void ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) override;
  bool Waits(Call c) const override { return c == Call::kWrite || retryDue(); }
  // The composite key: names that clean to one path are one record.
  std::string RecordKey(std::string_view key, Parts ns) const override { return joinPath({resolveNamespace(ns), key}); }

 private:
  LevelDB() = default;
  // Opens the engine on path_ into engine_; reuseLogs keeps the last log as it
  // is (no disk write), for the read-only fallback.
  Error openEngine(bool reuseLogs) REQUIRES(mu_);
  // Closes and reopens the engine. On failure the engine is reopened for
  // reads where it can be, writable_ stays false and the reopen's error is
  // returned.
  Error reopenLocked() REQUIRES(writeMu_, mu_);
  // Why LevelDB could not open the directory for writing now, or none.
  Error whyNotWritable() const;
  // A read that found no engine: reopens it if a retry is due.
  void retryOpen() EXCLUDES(writeMu_, mu_);
  // Whether the store has no engine and a read is due to try the reopen.
  bool retryDue() const;
  // Get and List, trying the reopen first where reopen says so.
  Error get(std::string_view key, Parts ns, std::string* value, bool reopen) EXCLUDES(writeMu_, mu_);
  Error listKeys(Parts ns, Parts limits, std::vector<std::string>* keys, bool reopen) EXCLUDES(writeMu_, mu_);
  // Records a failed write or a lost engine, logging the first of each.
  void noteFailure(const Error& err) REQUIRES(mu_);
  // One Create: the composite key and its value.
  struct Pending {
    std::string key;
    std::string_view value;
  };
  void createAll(std::span<Pending> items, std::vector<Error>* errs) EXCLUDES(writeMu_, mu_);
  // Writes batch into the engine, reopening it first where a write failed
  // before (see above).
  Error writeLocked(::leveldb::WriteBatch* batch) REQUIRES(writeMu_) EXCLUDES(mu_);
  Error read(std::string_view k, std::string* value) const REQUIRES_SHARED(mu_);
  Error list(const std::string& p, const std::string& lower, const std::string& upper,
             std::vector<std::string>* keys) const REQUIRES_SHARED(mu_);

  std::string path_;
  platform::Mutex writeMu_;            // one Set at a time, see above
  // Guards the fields below against a reopen, see above; held shared on
  // every read, so its shared holds write no cache line another thread's do.
  mutable platform::ReadMostlyMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // False once a write failed, until a reopen succeeds: no Set may append
  // to the current log.
  bool writable_ GUARDED_BY(mu_) = true;
  bool failing_ GUARDED_BY(mu_) = false;  // an outage was logged and has not ended
  bool lost_ GUARDED_BY(mu_) = false;     // the loss of the engine was logged
  Error lastErr_ GUARDED_BY(mu_);         // why engine_ is empty while not closed
  // When a read may next try to reopen a missing engine (steady clock, ns).
  std::atomic<int64_t> nextRetry_{0};
  // True while the store is open without an engine (!closed_ && !engine_),
  // set under mu_ held exclusively wherever engine_ changes: what Waits
  // reads without the lock.
  std::atomic<bool> missing_{false};
  // Declared before engine_ so that it outlives the engine that uses it.
  std::unique_ptr<const ::leveldb::FilterPolicy> filter_;
  std::unique_ptr<::leveldb::DB> engine_ GUARDED_BY(mu_);
  // The directory's identity in the process-wide table of open databases.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool registered_ = false;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewLevelDB(const std::string& path, std::unique_ptr<DB>* db);

}  // namespace storage::leveldb
