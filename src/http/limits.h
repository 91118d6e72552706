// The time limits of a server's connections (ServerOptions::limits), apart
// from the server so that the socket-free deadline logic (deadlines.h)
// includes them alone.
#pragma once

#include <chrono>
#include <cstdint>

namespace http {

// Per connection, each limit zero: none. A connection past a limit is
// closed.
//   header: from the first byte of a request to the end of its head; a new
//           connection's wait for its first byte counts too.
//   idle:   a keep-alive connection's wait, after an answer, for the first
//           byte of its next request; also a new connection's wait when no
//           header limit is set.
//   write:  an answer the client does not take: from the moment writing has
//           to wait for the client until the whole answer is written.
// They are checked by one sweep per I/O thread, a few times per the
// shortest limit, so a connection is closed at most a tenth of that limit
// (at least 10 ms, at most 1 s) late. A body still arriving, and a request
// being handled, have no limit.
struct TimeLimits {
  std::chrono::milliseconds header{0}, idle{0}, write{0};
  bool any() const { return header.count() > 0 || idle.count() > 0 || write.count() > 0; }
};
// The limit that closed a connection.
enum class Limit : uint8_t { kHeader, kIdle, kWrite };

}  // namespace http
