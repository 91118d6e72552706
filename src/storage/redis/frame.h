// The bounds of what the Redis store reads from a server, checked as the
// bytes arrive, before the reply reader (hiredis's, which has no bounds of
// its own) is given them: a stream that is not RESP2 replies within these
// bounds is a protocol error, and the store drops the connection.
//
// - A bulk string is at most kMaxBulk (64 MiB) bytes. Nothing the service
//   stores comes near it: its values are 36-byte texts, and its keys are
//   made from user names, which come in a form of at most 32 MiB (a
//   multipart body; an urlencoded one is at most 10 MiB). Redis's own bound,
//   proto-max-bulk-len, is 512 MB; a length beyond ours (a corrupt or
//   hostile "$2000000000") would otherwise make the reader wait for bytes
//   that never come and buffer every later reply as part of it.
// - An array has at most kMaxElements (16,777,216) elements: the reader
//   allocates room for all of them when it reads the count. Only the
//   start-up listing ("KEYS" "*") gets an array; a server with more keys
//   than that fails the listing, which the service's start-up pass then
//   skips.
// - Arrays nest at most kMaxDepth (7) deep, as the reader allows.
// - A status, error or integer line is at most kMaxLine (64 KiB) long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/errors.h"

namespace storage::redis {

inline constexpr uint64_t kMaxBulk = 64u << 20;
inline constexpr uint64_t kMaxElements = 1u << 24;
inline constexpr int kMaxDepth = 7;
inline constexpr size_t kMaxLine = 64u << 10;

// Follows a stream of RESP2 replies byte by byte, keeping only where it is
// in the current reply, so it costs no copy and bytes may come in pieces of
// any size.
class ReplyFramer {
 public:
  // Takes the next bytes of the stream. Gives the protocol error when they
  // cannot continue a stream of replies within the bounds; the framer then
  // stays failed (the connection is dropped, a new one gets a new framer).
  Error Feed(std::string_view bytes);
  // Complete top-level replies seen so far.
  uint64_t replies() const { return replies_; }

 private:
  enum class State : uint8_t { kType, kLine, kLineEnd, kPayload, kPayloadCr, kPayloadLf, kFailed };
  Error fail(const std::string& why);
  // The line of the item being read is complete: starts its payload or
  // array, or ends the item.
  Error endLine();
  void endItem();

  State state_ = State::kType;
  char type_ = 0;
  size_t lineLen_ = 0;
  bool negative_ = false;
  bool digits_ = false;  // the line held at least one digit
  uint64_t number_ = 0;  // of a length or count line, while it is read
  uint64_t payloadLeft_ = 0;
  int depth_ = 0;
  uint64_t left_[kMaxDepth] = {};  // elements still due in each open array
  uint64_t replies_ = 0;
  Error err_;
};

}  // namespace storage::redis
