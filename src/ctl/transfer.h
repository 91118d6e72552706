// Moving records into a store, and reading two sets of records side by
// side: the engine of copy, import and verify.
//
// Writes are Creates: a record that is not there is created; one that is
// there with the same value is left (counted as already there); one with
// another value is a conflict, reported and left as it is, unless
// overwrite is set, when it is replaced with Set. So a copy or an import
// cut short and run again ends with the same records as one that ran
// through.
//
// Threads: the source is read on the calling thread, page by page, into a
// queue of at most kQueuedPages pages; writer threads take pages from it
// and create each page with the target's CreateMany (bolt commits a page
// at once; the network kinds pipeline the writers' calls on their
// connections). Memory: the queued pages and the one each
// writer holds. Counters are atomic; the report lines go out under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace ctl {

// A source of records, handed out in pages to the function it is given
// (a store's Scan, or an export's reader).
using Source = std::function<platform::Error(const storage::DB::ScanPage&)>;

// What a run did, record by record.
struct Tally {
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> created{0};
  std::atomic<uint64_t> same{0};         // already there with the same value
  std::atomic<uint64_t> conflicts{0};    // there with another value, left
  std::atomic<uint64_t> overwritten{0};  // there with another value, replaced
  std::atomic<uint64_t> errors{0};
};

// Writes report lines to standard error, the first kMaxLines of each sort
// (then one line saying how many more there were). Safe from any thread.
class Reporter {
 public:
  static constexpr uint64_t kMaxLines = 20;
  void Conflict(const storage::Record& r);
  void Failure(const storage::Record& r, const platform::Error& err);
  void Line(const std::string& what, uint64_t* count);
  // The "... and N more" lines.
  void Finish();

 private:
  // Guards the line counts (these two and the ones callers of Line pass):
  // every writer thread reports through the one Reporter.
  platform::Mutex mu_;
  uint64_t conflicts_ GUARDED_BY(mu_) = 0, failures_ GUARDED_BY(mu_) = 0;
};

// How a record is named in reports: its key and namespace, except that the
// namespace of a token record (an access value, a credential) is shown only
// as the start of its SHA-256.
std::string Describe(const storage::Record& r);

struct WriteOptions {
  bool overwrite = false;
  int threads = 16;
  // The run stops (with an error) after this many failed records: a target
  // that fails every write is not hammered with millions of calls.
  uint64_t maxErrors = 100;
};

// Writes every record of source into target (see above). The error is what
// ended the run early (the source failing, too many failed records); the
// outcome of each record is in *tally either way.
platform::Error WriteAll(const Source& source, storage::DB& target, const WriteOptions& opts, Tally* tally,
                         Reporter* report);

// Counts the records of source by key: the service's "users", "access" and
// "token", and every other key.
struct Counts {
  uint64_t users = 0, access = 0, token = 0, other = 0;
  uint64_t total() const { return users + access + token + other; }
  void add(const storage::Record& r);
};
platform::Error CountAll(const Source& source, Counts* counts, std::atomic<uint64_t>* progress = nullptr);

// Holds the records of source against the store other: each is looked up
// there; *same, *differ (reported) and *missing (not in other, reported)
// are counted.
struct Comparison {
  uint64_t same = 0, differ = 0, missing = 0;
};
platform::Error CompareWith(const Source& source, storage::DB& other, Comparison* out, Reporter* report,
                            const std::string& missingWhere, std::atomic<uint64_t>* progress = nullptr);

}  // namespace ctl
