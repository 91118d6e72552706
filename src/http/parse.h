// The HTTP/1.x request reader of the server: the request line and header
// fields, then the framing of the body (none, Content-Length or chunked).
// It works on bytes already received and copies what it keeps into the
// Request, whose buffers are reused from one request to the next, so a
// request allocates nothing once a connection's buffers have grown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// What the head of a request says about the rest of it.
struct RequestHead {
  size_t length = 0;         // bytes of the head, the blank line included
  bool chunked = false;      // Transfer-Encoding: chunked
  uint64_t contentLength = 0;
  bool keepAlive = true;     // by version and Connection tokens
  bool expectContinue = false;  // Expect: 100-continue (HTTP/1.1 only)
};

enum class ParseResult {
  kIncomplete,  // more bytes are needed
  kDone,
  kBad,         // malformed: 400
  kTooLarge,    // over the limit: 431 for a head, 413 for a body
};

// Parses a request head from the start of data into *req (method, target,
// version, header fields; path and query are not split here) and *head.
// Empty lines before the request line are skipped (and counted in length).
// Lines end in CRLF or a bare LF. A head longer than maxBytes gives
// kTooLarge, whether complete or not. scanned carries how far an incomplete
// head was already searched for its end, so a head that arrives in many
// pieces is searched once; start it at 0 for each new request.
ParseResult ParseRequestHead(std::string_view data, size_t maxBytes, size_t* scanned, Request* req,
                             RequestHead* head);

// Decodes a chunked body incrementally. Feed it the received bytes from
// *pos on; it appends chunk data to *body, but no more than keep bytes of
// it (the rest is dropped), advances *pos over whatever it has consumed
// (chunk data as it arrives, a chunk's size line once whole) and gives
// kDone after the last chunk and the trailer fields (which are dropped). A
// body over maxBody bytes gives kTooLarge.
class ChunkedDecoder {
 public:
  ParseResult Decode(std::string_view data, size_t* pos, uint64_t maxBody, size_t keep, std::string* body);

 private:
  uint64_t total_ = 0;     // data bytes of the chunks so far
  uint64_t left_ = 0;      // data bytes still to come in this chunk
  bool afterData_ = false;  // the line end after a chunk's data is next
  bool trailers_ = false;
  size_t trailerBytes_ = 0;
};

}  // namespace http
