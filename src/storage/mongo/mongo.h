// The MongoDB store: every record is one document in the database "namespace"
// (DefaultNamespace, whatever the record's namespace), in the collection
// named by resolveNamespace(ns):
//   { _id: <key as a string>, value: <the bytes as binary subtype 0> }
// An absent value is written as { _id: <key>, value: null }. No other field
// is written.
//
// Client settings, in this order, each replacing the same setting of an
// earlier step: the connection string "mongodb://" + addr (one leading
// "mongodb://" of addr removed, so addr may carry several hosts and
// options); read concern "local"; read preference primaryPreferred; write
// concern w:1 without j; and, only with exactly two auth entries, the
// credential auth[0]/auth[1] on authentication database "admin" with the
// default mechanism (negotiated SCRAM), replacing any credential and
// mechanism in the connection string. Empty entries are used as they are.
// The password travels only inside the driver's URI object; error texts
// never show it, and the driver's own log lines are dropped (every failure
// comes back as an error value).
//
// Deadlines: construction pings the server and lists the database names
// (listDatabases, nameOnly, empty filter) under one 2 s deadline; each
// operation runs under its own 2 s deadline. The driver waits at most 2 s for
// server selection, for a connection and for each socket read or write,
// retries nothing, and each command carries maxTimeMS with the time left.
//
// Answers:
//   Get   find {_id: key}. No document: ErrNotFound. value binary (any
//         subtype): its bytes. value of another type, null included:
//         ErrNotImpl. No value field: an error. A failed find: its error.
//   Set   replace one {_id: key} by {value: ...} with upsert.
//   Create insert {_id: key, value: <bytes>}; the server's duplicate-key
//         error (code 11000) gives ErrExists. The _id index is unique, so of
//         concurrent Creates of one key from any number of processes one
//         inserts.
//   List  find {_id: {$gte: lower, $lte: upper}} with projection {_id: 1},
//         keys in the server's order (ascending _id). An _id that is not a
//         string fails with "_id is not a string"; a failure while reading
//         the result fails the listing too. On failure no keys are given.
//   Delete deleteOne {_id: key}; a missing document is no failure.
//   Scan  listCollections of the database (names only), then per
//         collection pages of find {_id: {$gt: <last _id>}} ($gte "" for
//         the first: string _ids only) sorted by _id with a limit of the
//         page size, each page a find of its own under its own deadline; a
//         document whose value is not binary (what Get cannot read either)
//         is passed over, and so is one whose _id is not a string past the
//         page's start (only a server that ignores the filter sends those;
//         a page of nothing new ends that collection).
//   Close does nothing; the store stays usable.
// An empty namespace and one holding a NUL byte are refused with the
// server's "Invalid namespace specified" error before anything is sent (the
// driver cannot carry a NUL byte and aborts on an empty collection name);
// other names the server cannot hold come back with the server's error.
//
// Concurrency: the store adds no lock. A driver client pool serves
// concurrent callers: each operation takes its own client from the pool and
// gives it back when it returns; the pool itself is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

struct _mongoc_client_pool_t;

namespace storage::mongo {

class Mongo : public DB {
 public:
  struct PoolDeleter {
    void operator()(_mongoc_client_pool_t* pool) const;
  };
  using Pool = std::unique_ptr<_mongoc_client_pool_t, PoolDeleter>;

  // Takes the pool; secrets are the texts to hide in error texts.
  Mongo(Pool pool, std::vector<std::string> secrets);

  Error Close() override { return Error(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  Error Delete(std::string_view key, Parts ns) override;
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;
  // Every call is a round trip to the server, answered in the call.
  bool Waits(Call) const override { return true; }

 private:
  Pool pool_;
  std::vector<std::string> secrets_;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewMongo(const std::string& addr, const std::vector<std::string>& auth, std::unique_ptr<DB>* db);

}  // namespace storage::mongo
