// The store contract. Every store kind keeps records (a byte-string value
// under a key, within a namespace) and offers the four operations of DB.
//
// Namespaces are given as a list of parts, resolved by resolveNamespace:
// no parts give DefaultNamespace, otherwise the non-empty parts joined by ".".
// Listing limits are resolved by resolveLimits (defaults " " and thirteen
// "}", both inclusive). Keys, values and limits are compared byte-wise on
// unsigned bytes.
//
// Thread safety: the service calls one store from many threads at once. The
// contract itself does not serialise calls; each kind states in its own
// header how it is guarded.
//
// Lifecycle: the caller never calls Close concurrently with another call of
// the same store, and makes no call after Close other than a further Close.
// The service keeps this through the HTTP server, which waits until every
// handler (worker pool included) has returned before Serve returns; the
// store is closed only after that, and not at all when a handler is still
// inside a call. So no kind guards its handles against Close: a kind that
// is not usable after Close answers every later call with ErrClosed, the
// others (map, cache, memcache, mongo) go on working. A kind may promise
// more in its header (the cache's Close only writes a snapshot, and may run
// beside other calls).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"
#include "storage/errors.h"
#include "storage/type.h"

namespace storage {

// A read-only list of text parts (namespace parts or listing limits). It is a
// view: the texts it refers to must outlive it, which holds for a braced list
// written in a call, store->Get("users", {name}, &v), and for a vector
// passed directly.
class Parts {
 public:
  Parts() = default;
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"  // g++'s warning; clang has none
#endif
  // Only for a braced list written in the call itself: the list lives until
  // the end of the full expression, which is as long as the call.
  Parts(std::initializer_list<std::string_view> l) : data_(l.begin()), size_(l.size()) {}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Parts(std::span<const std::string_view> s) : data_(s.data()), size_(s.size()) {}
  Parts(const std::vector<std::string_view>& v) : data_(v.data()), size_(v.size()) {}

  const std::string_view* begin() const { return data_; }
  const std::string_view* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return data_[i]; }

 private:
  const std::string_view* data_ = nullptr;
  size_t size_ = 0;
};

// An optional value for Set: std::nullopt is an absent value, which is not
// the same as a present value of length 0. What an absent value does is the
// kind's (the in-memory kind deletes the record).
using Value = std::optional<std::string_view>;

// One record as Scan gives it: its resolved namespace, its key and its value.
struct Record {
  std::string ns;
  std::string key;
  std::string value;
};

class DB {
 public:
  virtual ~DB() = default;

  // Ends the use of the store (writes a snapshot, releases a file or a
  // connection, ...). Never concurrent with another call (see above);
  // whether the store stays usable afterwards is the kind's.
  virtual Error Close() = 0;

  // A count that rises while Close works on something that takes long but
  // moves (the cache kind's snapshot, written piece by piece). The one call
  // that may overlap Close: the service's stop reads it to give Close as
  // long as it moves and to end the wait for a store whose Close shows no
  // progress for 5 seconds (one that no longer answers). The default, 0,
  // never rises: Close is expected to finish within that limit.
  virtual uint64_t CloseProgress() const { return 0; }

  // Reads the value under key in the namespace of ns into *value (replacing
  // its content). A missing record gives ErrNotFound in the embedded kinds;
  // the network kinds state their own answers.
  virtual Error Get(std::string_view key, Parts ns, std::string* value) = 0;

  // Appends to *keys the keys of the namespace of ns that lie between the
  // resolved limits (only the first two entries of limits count). The form
  // of the keys (bare or composite) and their order are the kind's.
  virtual Error List(Parts ns, Parts limits, std::vector<std::string>* keys) = 0;

  // Stores value under key in the namespace of ns, replacing a former value.
  virtual Error Set(std::string_view key, Value value, Parts ns) = 0;

  // Stores value under key in the namespace of ns only when no record is
  // there, and answers ErrExists when one is (the stored record is left as
  // it was). Of any number of concurrent Creates of one record, exactly one
  // succeeds, wherever CreateIsAtomic() holds. Kinds that several processes
  // reach at once (the network kinds) override it with their store's own
  // conditional write, so that this holds across processes too. The
  // default, for kinds that one process owns (cache, bolt, leveldb:
  // file locks keep a second process out), is Get then Set under the
  // in-process lock of the record (CreateLock): atomic among the callers of
  // this process, which are then all the callers.
  virtual Error Create(std::string_view key, std::string_view value, Parts ns);

  // Create of each record, its outcome in (*errs)[i] (errs resized to
  // records.size()): for a page of a copy. The default makes one Create
  // after another; a kind may check them all and write them in one go,
  // with the same outcomes and the same atomicity as its Create. A
  // blocking call, like Delete.
  virtual void CreateMany(std::span<const Record> records, std::vector<Error>* errs);

  // True when Create is atomic across every process that reaches the
  // store. A kind that keeps the default Create answers true only because
  // one process owns its store (a shared store keeping the default would
  // have to answer false); a kind whose conditional write depends on
  // something it cannot check (a proxy, a server that may ignore the
  // condition) answers false, and the service says so once at start: two
  // processes may then both register one name, or hand out two access
  // values for one user.
  virtual bool CreateIsAtomic() const { return true; }

  // The identity of the record that key and ns name: two (key, ns) pairs
  // give the same text exactly when they reach the same stored record. The
  // default is the resolved namespace's length (4 bytes, big-endian), the
  // resolved namespace and the key, which tells every (namespace, key) pair
  // apart; kinds that compose or clean paths answer with the composite key
  // they store under.
  virtual std::string RecordKey(std::string_view key, Parts ns) const;

  // The asynchronous forms of Get, Set, Create and List, for callers that
  // must never wait (coroutines of an event loop: storage/await.h makes them
  // awaitable). done is called exactly once, with what the blocking form
  // would have returned: either before the call returns, or later on a
  // thread of the store's own or a worker's. key, ns, value and limits
  // stay valid, and *value or *keys are not touched by the caller, until
  // done is called; *value or *keys are written before it is. done must
  // return quickly and must not wait; it may make further calls of the
  // store, asynchronous ones included. The defaults make the blocking call
  // and then call done, so they complete in the call and wait where the
  // blocking form waits (Waits); the network kinds (redis, memcache) queue
  // them on their connections instead and never wait in the call.
  using Done = std::function<void(Error)>;
  virtual void GetAsync(std::string_view key, Parts ns, std::string* value, Done done);
  virtual void SetAsync(std::string_view key, Value value, Parts ns, Done done);
  virtual void CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done);
  virtual void ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done);

  // The calls of the contract by what they do: Get and List read, Set and
  // Create write.
  enum class Call : unsigned char { kRead, kWrite };
  // True when the asynchronous form of a call of this kind may wait now:
  // on a disk flush (bolt's synced commit, leveldb's write throttle), on a
  // reopen of a lost engine (leveldb's reads), or on the network where the
  // kind answers in the call (mongo, minio). OnWorkers (storage/workers.h)
  // makes such calls on a worker and the others where they are asked for.
  // The default, false, suits a kind whose calls complete from memory or
  // from its own threads.
  virtual bool Waits(Call) const { return false; }

  // Removes the record under key in the namespace of ns with the kind's own
  // delete; afterwards Get answers ErrNotFound (mongo: a missing document).
  // Deleting a record that is not there succeeds. A blocking call, for the
  // tools and the management port, made off the event loops. The default
  // answers ErrNotImpl.
  virtual Error Delete(std::string_view key, Parts ns);

  // Reads every record whose namespace begins with under (every record for
  // the empty text) back from the kind's own layout and hands the records
  // to page, at most pageSize (at least 1) at a time, so that no
  // more than one page, and the kind's own read window, is held in memory.
  // page may move the records out of the vector it is given. An error that
  // page returns ends the scan and is returned; so is a failure of the
  // store. A blocking call, like Delete; the default answers ErrNotImpl.
  // The kinds that keep a namespace as a thing of its own (a mongo
  // collection, an S3 bucket) pass over the others unread; the rest read
  // everything and hand on what lies under.
  //
  // Namespaces come back resolved. Where a kind keeps a composite key (the
  // cache, leveldb and memcache kinds: joinPath of namespace and key, a
  // cleaned path; redis and dynomite: the parts and the key joined by "."),
  // the key is what follows the composite key's last separator and the
  // namespace what comes before it (nothing without a separator). The
  // service's keys ("users", "access", "token") hold no separator, so its
  // records split without doubt; the namespace given is then the cleaned
  // one (a user registered as "x/../y" comes back in namespace "y", where
  // the service reads it too). Records written while a scan runs may or may
  // not be given; where the kind's iteration may repeat itself (Redis SCAN
  // while the server rehashes) a record may be given twice, never with a
  // value it did not hold. The order is the kind's.
  using ScanPage = std::function<Error(std::vector<Record>& page)>;
  virtual Error Scan(std::string_view under, size_t pageSize, const ScanPage& page);

 protected:
  // The in-process lock of the record named by recordKey (a RecordKey
  // text): one of a fixed set of mutexes shared by every store of the
  // process, chosen by a hash of the store and the record. Held only for
  // the few calls of one Create; never while taking another.
  platform::Mutex& CreateLock(std::string_view recordKey) const;
};

// The namespace used when a call gives no namespace parts: "namespace".
extern const std::string DefaultNamespace;

// No parts: DefaultNamespace. Otherwise the non-empty parts joined with "."
// (all parts empty: the empty text).
std::string resolveNamespace(Parts ns);
// The same as a view, allocating only where parts must be joined: no parts
// give DefaultNamespace and one part is itself; otherwise the joined parts
// are built in *buf, which the view then refers to.
std::string_view resolveNamespace(Parts ns, std::string* buf);

// Splits a composite key at its last separator into r->ns and r->key (all
// of it the key, and the namespace empty, without a separator).
void splitComposite(std::string_view composite, char separator, Record* r);

// The paging of a Scan over a key space in order, read one page at a time
// (the bolt and leveldb kinds). fill reads the records that follow *resume
// (all from the start where first is true), appends to *out those it hands
// on, at most pageSize, and leaves in *resume the last key it read. Each
// page that is not empty goes to page; a page that is not full ends the
// scan, as does an error of fill or of page, which is returned.
using FillPage = std::function<Error(bool first, size_t pageSize, std::string* resume, std::vector<Record>* out)>;
Error ScanInOrder(size_t pageSize, const FillPage& fill, const DB::ScanPage& page);

// The lower limit is limits[0] if present (even when empty), else " "; the
// upper limit is limits[1] if present, else "}}}}}}}}}}}}}" (thirteen).
struct Limits {
  std::string_view lower;
  std::string_view upper;
};
Limits resolveLimits(Parts limits);

// The slash-path join: leading empty parts are skipped (nothing left: the
// empty text), the rest joined with "/" and cleaned lexically.
std::string joinPath(Parts parts);
// The same into *out (replacing its content), which keeps its capacity: a
// hot read forms its composite key in a reused buffer, allocating nothing.
void joinPath(Parts parts, std::string* out);

// The factory: makes a store of kind key from params. A params list too
// short for the kind, or any failure raised while the store is made, gives
// "panic making <kind>: <failure>". COCKROACH and every value outside
// 0..10 give ErrNotImpl. On error *db is left empty.
Error New(Type key, const std::vector<std::string>& params, std::unique_ptr<DB>* db);

}  // namespace storage
