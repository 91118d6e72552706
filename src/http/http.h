// The request/response interface that the service's handlers see. It keeps
// the request reader and the sockets inside the server's own files: handlers,
// the router and tests include only this header.
//
// A Request and a Response are lent to a connection for one request and
// reused for later ones (of any connection), so their buffers keep their
// capacity; a handler must not keep references into them after it returns.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields under their canonical names ("content-type" is kept as
// "Content-Type"), in arrival order; a name may hold several values.
class Header {
 public:
  // The canonical form of a header name: the first letter and every letter
  // after a "-" in upper case, the other letters in lower case. A name that
  // holds a byte that is not a letter, a digit or one of !#$%&'*+-.^_`|~ is
  // left unchanged.
  static std::string CanonicalKey(std::string_view name);

  // Adds a value under the canonical form of name, after those already there.
  void Add(std::string_view name, std::string_view value);
  // Replaces all values of name by one value.
  void Set(std::string_view name, std::string_view value);
  // Removes all values of name.
  void Del(std::string_view name);
  // The first value of name, or the empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  // The values stored under exactly this name (no canonicalisation).
  size_t CountExact(std::string_view name) const;
  std::string_view ValueExact(std::string_view name, size_t i) const;

  size_t size() const { return n_; }
  std::string_view name(size_t i) const { return fields_[i].first; }
  std::string_view value(size_t i) const { return fields_[i].second; }

  // Empties the set of fields but keeps the buffers.
  void Reset() { n_ = 0; }
  // The heap memory the table keeps, live fields or not.
  size_t HeldBytes() const;

 private:
  void push(std::string_view canonicalName, std::string_view value);
  std::vector<std::pair<std::string, std::string>> fields_;  // the first n_ are live
  size_t n_ = 0;
};

class Request {
 public:
  std::string method;       // as written in the request line, letter case kept
  std::string target;       // the request target as sent
  std::string path;         // the decoded path (percent escapes resolved, no query)
  std::string rawQuery;     // the text after "?", undecoded
  int versionMajor = 1;
  int versionMinor = 1;
  Header header;
  // What of the body the handler can use: the server keeps a body only as
  // far as form reading takes it (see reader.h), and drops the rest.
  std::string body;
  std::string remoteAddr;   // "ip:port" of the client
  // Set by the router: the segments that the route's wildcards matched, in
  // path order, and the route's number (the caller's own, see
  // router::Router::Add; -1 when no route was chosen).
  std::vector<std::string> wildcards;
  int route = -1;
  // Texts the handler may use while it handles this request, across its
  // waits (a thread's scratch buffers cannot be kept across one): empty
  // when it starts, and kept with their capacity, as the request's other
  // buffers are, so that a handler's texts need no allocation of their own.
  std::array<std::string, 3> texts;

  // The first value of the form field name, or the empty text. The form is
  // read once per request, as standard servers read it: for POST, PUT and
  // PATCH with an application/x-www-form-urlencoded body (up to 10 MiB) the
  // body's fields come before the URL query's; the fields of a
  // multipart/form-data body (up to 32 MiB held) come after the query's.
  // Reading errors are not reported; whatever was read is used.
  std::string FormValue(std::string_view name);

  // Makes the request ready for the next one on the same connection.
  void Reset();
  // The heap memory the request keeps in its buffers.
  size_t HeldBytes() const;

 private:
  void parseForm();
  bool formParsed_ = false;
  std::vector<std::pair<std::string, std::string>> form_;
};

class Response {
 public:
  Header& header() { return header_; }
  // Sets the status code; the first call wins, later ones are ignored.
  void WriteHeader(int code) {
    if (!wroteHeader_) {
      status_ = code;
      wroteHeader_ = true;
    }
  }
  // Appends to the body; writes the 200 status if none was set.
  void Write(std::string_view data) {
    WriteHeader(200);
    body_.append(data);
  }

  int status() const { return status_; }
  // The answer is the server's own refusal (Unavailable), not the
  // handler's.
  bool refused() const { return refused_; }
  const std::string& body() const { return body_; }
  // The heap memory the response keeps in its buffers.
  size_t HeldBytes() const { return header_.HeldBytes() + (body_.capacity() > 15 ? body_.capacity() : 0); }
  void Reset() {
    header_.Reset();
    body_.clear();
    status_ = 200;
    wroteHeader_ = false;
    refused_ = false;
  }

 private:
  friend void Unavailable(Response& w);
  Header header_;
  std::string body_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool refused_ = false;
};

using ResponseWriter = Response;

// A request handler. Handlers signal failure only through the response; the
// one exception that may leave a handler is platform::RandomSourceFailure,
// which abandons the request (see Server).
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: status code, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", and msg plus "\n".
void Error(ResponseWriter& w, std::string_view msg, int code);
// The server's own 503 refusal: Error(w, "service unavailable", 503), the
// answer the server gives a request that found the worker queue full. A
// handler gives it where a call of its found no worker (storage's
// ErrNoWorker); it counts as the server's answer (Completed::byServer), not
// the handler's.
void Unavailable(ResponseWriter& w);
// The 404 reply: Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, Request& r);

// The content type that the WHATWG MIME sniffing algorithm gives for the
// first 512 bytes of data ("text/plain; charset=utf-8" for plain text,
// "application/octet-stream" when nothing else fits).
std::string_view DetectContentType(std::string_view data);

}  // namespace http
