// The response writer of the server, with no socket in it: the bytes of an
// HTTP/1.1 answer to a handler's Response, and the replies the server
// writes itself before it closes a connection.
//
// An answer is the status line ("HTTP/1.1 <code> <reason>", "status code
// <code>" for a code without a reason here), the handler's header fields in
// their order except those the writer owns (Content-Length, Date,
// Connection, Transfer-Encoding), then, where the status allows a body (not
// 1xx, 204 or 304): a Content-Type sniffed from the body when the handler
// set none and the body is not empty, and Content-Length; then Date,
// "Connection: close" when the connection closes after it or
// "Connection: keep-alive" to an HTTP/1.0 request it stays open for, and
// the body (none for HEAD). Header fields are written as the handler set
// them: a handler never puts CR or LF in a name or value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// How the connection frames one answer.
struct Framing {
  bool http10 = false;  // the request was HTTP/1.0
  bool close = false;   // the connection closes after this answer
  bool head = false;    // the request was HEAD: no body bytes
};

// The reason phrase of a status code; empty for a code the server does
// not name.
std::string_view ReasonPhrase(int code);

// The answer to resp, in place of what *out held (its capacity is kept).
void WriteResponse(Response& resp, Framing framing, std::string* out);

// The body bytes that answer carries.
uint64_t BodyBytes(const Response& resp, bool head);

// A reply the server writes before it closes the connection (400, 413,
// 431: the status line's text as plain text; 503: as the service's own
// error answers, "service unavailable").
struct ClosingReply {
  std::string bytes;
  uint64_t bodyBytes = 0;
};
ClosingReply MakeClosingReply(int code);

// The interim answer to a client that waits for it before its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header's value for now ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted at most once a second per thread.
std::string_view HttpDate();

}  // namespace http
