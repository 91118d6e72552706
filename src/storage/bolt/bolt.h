// The bolt store: every record in one file on the local disk, kept by LMDB.
//
// One LMDB environment in one file (the lock table beside it in
// "<path>-lock"), created with mode 0600; every commit is flushed to disk
// before Set returns. Namespaces are buckets: all records live in one LMDB
// database under the key
//
//   4-byte big-endian length of the namespace | namespace | key
//
// so a namespace's keys are contiguous and in byte-wise order, a namespace
// exists exactly while it holds a record, and List is one cursor seek plus a
// forward walk. The empty namespace and the empty key are refused
// (ErrBucketNameRequired, ErrKeyRequired) and nothing is stored. An absent
// value in Set stores an empty value. A key whose encoded form exceeds LMDB's
// key limit (MaxKeySize(), 511 bytes: 4 + namespace + key) cannot be stored:
// Set fails with LMDB's error and Get reports ErrNotFound.
//
// The file is held with an exclusive flock from open until Close (or the end
// of the process); a second opener, in this or another process, waits,
// retrying every 50 ms, with no time limit.
//
// LMDB trusts its file: a truncated or damaged one faults (SIGBUS, SIGSEGV)
// or trips an assertion. So before LMDB maps an existing file, opening
// reads it (pread, which cannot fault) and refuses it, naming the path,
// unless both meta pages are sane (magic, data version, page size), the
// file is as long as the current meta page's last page says, and every page
// of the record tree and of the free-page list carries its own number, lies
// in the file and holds nodes, keys, values and page numbers that stay
// inside it. The walk reads the whole file once. LMDB has no checksums:
// damage to key or value bytes is not seen. A refused open removes the
// "<path>-lock" (and a data file) that it created itself. Failures name the
// file they concern (a directory that refuses "<path>-lock" says so).
//
// Thread safety: LMDB guards the data itself. Get and List run in read
// transactions (not tied to threads, so any thread may call in), which run
// beside each other and beside the one write transaction that LMDB admits at
// a time; concurrent Sets are serialised by LMDB. Close is never concurrent
// with a call (the store contract's lifecycle rule), so no guard sits over
// the environment handle; calls after Close fail with ErrClosed.
//
// A Get reuses a read transaction: beginning one takes LMDB's reader-table
// lock, shared by every thread, and allocates it; ending one gives its slot
// back. So each thread's Gets take an idle transaction from a slot of
// their own (one of kReaderSlots, chosen by the thread's number), renew
// it (the snapshot of the last commit, as a new one would read), and reset
// and put it back when done. A reset transaction keeps its reader slot but
// holds no snapshot, so it keeps no page from being reused. At most
// kReaderSlots transactions are idle at once; a slot that another thread
// filled in between makes the Get end its own. Close ends the idle ones
// before the environment.
#pragma once

#include <lmdb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace storage::bolt {

class Bolt : public DB {
 public:
  // Set in the empty namespace.
  static const Error ErrBucketNameRequired;  // "bucket name required"
  // Set with the empty key.
  static const Error ErrKeyRequired;  // "key required"

  // Opens (creating it if missing) the store file at path. Blocks while
  // another opener holds the file; with waitForLock false it fails at once
  // instead ("bolt: <path> is in use by another process (flock on <path> is
  // held)"), for the tools, which must never wait on a running service. On
  // error *db is left empty.
  static Error Open(const std::string& path, std::unique_ptr<Bolt>* db, bool waitForLock = true);

  ~Bolt() override;
  Bolt(const Bolt&) = delete;
  Bolt& operator=(const Bolt&) = delete;

  // Closes the environment and releases the file lock. Safe to call twice.
  Error Close() override;
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  // Bare keys between the limits, in ascending byte-wise order.
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  // LMDB's own conditional put (MDB_NOOVERWRITE), queued and committed
  // like a Set: atomic among all callers, since one process holds the
  // file. CreateMany queues a page of them at once: one commit and one
  // flush for the page.
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  void CreateMany(std::span<const Record> records, std::vector<Error>* errs) override;
  // mdb_del, queued and committed like a Set.
  Error Delete(std::string_view key, Parts ns) override;
  // A cursor over the whole file, one read transaction per page (each page
  // starts past the last key of the one before), so no transaction stays
  // open while page runs.
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;
  // Every commit waits for the disk; reads never do. Concurrent Sets share
  // commits: the writes queued while one commit is under way go into the
  // next, one transaction and one flush for all of them, and each Set
  // returns once its own write is on disk (or failed).
  bool Waits(Call c) const override { return c == Call::kWrite; }

  // The longest encoded key LMDB accepts (4 + namespace + key bytes).
  size_t MaxKeySize() const { return maxKey_; }

 private:
  Bolt() = default;
  // Closes the environment and the file (releasing the flock), where open.
  void release();

  // Idle (reset) read transactions, one slot per group of threads, each on
  // a cache line of its own; taken and given back with an atomic exchange.
  static constexpr size_t kReaderSlots = 64;
  struct alignas(64) ReaderSlot {
    std::atomic<MDB_txn*> idle{nullptr};
  };
  // The calling thread's slot.
  ReaderSlot& readerSlot();
  // A read transaction for one Get: the slot's idle one renewed, or a new
  // one. Given back to the same slot with giveReader.
  Error takeReader(ReaderSlot& slot, MDB_txn** txn);
  void giveReader(ReaderSlot& slot, MDB_txn* txn);

  // One Set waiting for its commit: its record and its outcome.
  struct Write {
    std::string_view key, value;
    bool del = false;  // mdb_del of key (a missing key is no failure)
    bool create = false;   // put only where key is not (MDB_NOOVERWRITE)
    bool existed = false;  // a create found key there: ErrExists
    Error err;
    bool done = false;
  };
  // Queues w and waits until its commit is done; gives its outcome.
  Error write(Write& w);
  // The same for several writes, queued together (so committed together
  // unless a commit is under way); their outcomes are in their err.
  void writeAll(std::span<Write*> writes) EXCLUDES(writeMu_);
  // Commits the writes of batch in one transaction (each on its own when
  // that fails) and sets their outcomes.
  void commit(const std::vector<Write*>& batch) EXCLUDES(writeMu_);

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  std::array<ReaderSlot, kReaderSlots> readers_;
  size_t maxKey_ = 0;
  int lockFd_ = -1;  // the data file, held with flock(LOCK_EX)

  // Guards the queue of writes and whether a commit is under way (and each
  // queued Write's done flag, which the analysis cannot name): writers on
  // any thread queue under it, and the one that commits lets go of it for
  // the commit so that others can queue the next batch.
  platform::Mutex writeMu_;
  std::vector<Write*> queue_ GUARDED_BY(writeMu_);
  bool committing_ GUARDED_BY(writeMu_) = false;
  std::condition_variable committed_;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewBolt(const std::string& path, std::unique_ptr<DB>* db);

}  // namespace storage::bolt
