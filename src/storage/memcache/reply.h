// The memcache client's reading of replies, apart from its sockets: a read
// buffer goes in, one operation's outcome comes out, so that fuzzers and
// tests drive the code that runs.
//
// A reply is read from buf at *pos. kDone: the whole reply was there,
// *pos is moved past it and its outcome given; kMore: the reply is not
// complete yet and nothing is consumed; kFatal: the bytes are not a reply
// to this operation (an error line, a line out of step, a line longer than
// 8 KiB, a value over 1 GiB), with the error in *err, after which the
// connection's stream cannot be trusted. server names the server in
// errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/errors.h"
#include "storage/memcache/client.h"

namespace storage::memcache {

enum class Parsed { kMore, kDone, kFatal };

// The reply to a get (get), a delete (del) or a store command (set, add;
// neither): *err is none, ErrNotFound (a miss, a delete of nothing) or
// ErrNotStored (an add that found the item); a hit's data, for key only,
// goes to *value where value is not null.
Parsed ParseReply(std::string_view buf, size_t* pos, bool get, bool del, std::string_view key,
                  const std::string& server, Error* err, std::string* value);

// How a server answers the batch check: "EN O<number>" (memcached 1.6 and
// later), "ERROR" (no meta commands), or not known yet.
enum class MarkReply { kUnknown, kNumbered, kRefused };

// The check that ends each written batch: a meta get of a key the stores
// never use ("mg tw-check O<n>"), whose reply carries the number n back:
// "EN O<n>" (or "HD O<n>"), or "ERROR" from a server without meta
// commands, which *mode then expects of every batch.
void AppendMarkCommand(std::string* out, uint64_t n);
Parsed ParseMark(std::string_view buf, size_t* pos, uint64_t n, MarkReply* mode, const std::string& server,
                 Error* err);

}  // namespace storage::memcache
