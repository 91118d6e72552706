// Store kind "memcache": records as items on a fixed list of memcached
// servers. The item of key K in namespace N is joinPath(resolveNamespace(N),
// K); the server of an item is chosen from that key by CRC-32 over the list
// (see memcache::ServerList), so every process that uses the same list in the same
// order finds the same records. Items never expire; an absent value is
// stored as an item of length 0. The kind cannot list; the tools read its
// records back through the servers' LRU crawler (Scan). Create is memcached's
// "add", atomic on the item's server, so of concurrent Creates of one record
// from any number of processes exactly one stores it.
//
// Thread safety: the store adds no lock of its own. Its client pipelines
// concurrent operations on at most four connections per server (two of
// them kept open when idle), served by the client's event-loop thread (see
// memcache/client.h). GetAsync, SetAsync and CreateAsync queue their
// command and return at once: their completions run on those loop threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/memcache/client.h"

namespace storage::memcache {

// The memcached key of a record.
std::string memcacheKey(std::string_view key, Parts ns);

// The name of a server entry in construction errors: the address by its
// text, a further address by its position in addrs only.
std::string memcacheEntryName(const std::string& text, const std::string& addr,
                              const std::vector<std::string>& addrs);

class Memcache : public DB {
 public:
  explicit Memcache(std::unique_ptr<memcache::Selector> selector) : client_(std::move(selector)) {}

  // Sends nothing and keeps the pooled connections: the store stays usable.
  Error Close() override { return Error(); }
  // A miss gives ErrNotFound; other client errors pass unchanged.
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  // Always fails with "not impl".
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  // "add": an item already there (NOT_STORED) gives ErrExists.
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  // "delete"; a missing item is no failure.
  Error Delete(std::string_view key, Parts ns) override;
  // Server by server: its keys from its LRU crawler (memcache/dump.h),
  // the dump repeated (at most 10 times) until its keys, joined, number the
  // server's items (curr_items), then the values read in pages with
  // pipelined "gets" (an item gone since is passed over; the reads of a
  // page that fail, a timeout say, are made again, at most 3 times in
  // all); each key split at
  // its last "/". Memory: one server's keys (about 40 bytes and a string
  // each) and one page. Fails, naming the server, where the crawler is off
  // (or busy with another crawl for more than about 10 s), or the dumps
  // stay short (items written all the while).
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;
  // The same answers as Get, Set and Create, queued on the client's
  // connections; the blocking forms wait for the round trip, for callers
  // off the event loops.
  void GetAsync(std::string_view key, Parts ns, std::string* value, Done done) override;
  void SetAsync(std::string_view key, Value value, Parts ns, Done done) override;
  void CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) override;

 private:
  memcache::Client client_;
};

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewMemcache(const std::string& addr, const std::vector<std::string>& addrs, std::unique_ptr<DB>* db);

}  // namespace storage::memcache
