// Reading the key space of one memcached server back with its LRU
// crawler: "lru_crawler metadump all" streams one line per item,
//
//   key=<URL-encoded key> exp=<expiry> la=<last access> cas=<n> ... size=<n>
//
// and "END" after the last. memcached 1.4.33 and later have it (Debian 12
// ships 1.6.18, with the crawler on by default); a server started with the
// crawler off, or one that is running another crawl, answers with an error
// line, which Metadump reports naming the server and the line.
//
// The crawler walks each LRU segment while memcached's LRU maintainer moves
// items between them (an item read shortly before is moved from cold to
// warm): an item on the move can be passed over, so one dump may miss
// items. ItemCount gives the number of items the server holds ("stats",
// curr_items), against which a caller checks a dump.
//
// The line parsing is apart from the socket, so that fuzzers and tests
// drive the code that runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/errors.h"
#include "storage/memcache/client.h"

namespace storage::memcache {

enum class DumpLine { kKey, kEnd, kFailed };

// The server runs another crawl (its one crawler answers "BUSY ..."):
// nothing was dumped; a later dump may succeed.
extern const Error ErrCrawlerBusy;  // "memcache: the server's LRU crawler is busy with another crawl"

// One line of the dump, without its line end ("\n", or "\r\n" after END): kKey with the decoded key in
// *key, kEnd for "END", kFailed with the reason in *why for anything else
// (an error line, a line without a well-formed key field).
DumpLine ParseDumpLine(std::string_view line, std::string* key, std::string* why);

// The "STAT curr_items <n>" of a "stats" reply (the lines up to "END").
bool ParseCurrItems(std::string_view reply, uint64_t* n);

// Asks server for its stats on a connection of its own; *n is curr_items.
Error ItemCount(const NetAddr& server, uint64_t* n, std::chrono::milliseconds readTimeout = std::chrono::seconds(10));

// Connects to server (a "tcp" host:port or a "unix" path) on a connection
// of its own, asks for the dump and hands the keys to batch, at most
// batchSize at a time; an error batch returns ends the dump. Every read
// must make progress within readTimeout, so a silent server fails the dump
// rather than holding it forever.
Error Metadump(const NetAddr& server, size_t batchSize, const std::function<Error(std::vector<std::string>&)>& batch,
               std::chrono::milliseconds readTimeout = std::chrono::seconds(10));

}  // namespace storage::memcache
