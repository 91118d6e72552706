// An HTTP/1.1 server: one asynchronous session per connection over a pool of
// I/O threads (one per core). Requests of one connection are answered in
// order; connections are served concurrently and all reach the one handler.
//
// Handlers run inline on the I/O thread, or, when the options say that they
// may block (a store that waits on the network or a disk flush), on a pool of
// worker threads, so a slow handler never holds the threads that read and
// write connections. The pool has a bound (workers.h: four threads per usable
// core, at least 8, less when RLIMIT_NPROC leaves less room) and a queue of
// at most 4,096 requests beyond it; a request that finds the queue full is
// answered 503 "service unavailable" as plain text. A thread that cannot be
// started never ends the process: the server serves with the threads it has.
//
// There are no read, write or idle time limits. Request headers may take up
// to 1 MiB (larger: 431 and the connection is closed); a malformed request
// gets 400 and the connection is closed.
//
// A handler that throws (the random source failing) abandons its request:
// one log line names the client's address and the failure, and the
// connection is closed without a response. Serving goes on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "platform/error.h"

namespace http {

struct ServerOptions {
  // ":port" (every interface), "host:port" or "[v6]:port".
  std::string addr;
  Handler handler;
  bool handlerMayBlock = false;
  // With handlerMayBlock: the handler runs on the connection's thread all
  // the same, in an inline run (platform/inline.h), and goes to a worker,
  // from the start, only when a call of it would block.
  bool handlerTriesInline = false;
  // Whether the handler of a request (by method and decoded path) reads its
  // form. Bodies of the others are read and dropped as they arrive; null:
  // every request may read its form. Either way a body is kept only as far
  // as form reading can use it (reader.h).
  std::function<bool(std::string_view method, std::string_view path)> readsForm;
  // 0: one per core.
  int ioThreads = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text reads like
  // "listen tcp :23456: bind: address already in use".
  platform::Error Listen();
  // The port bound by Listen.
  int Port() const;
  // Serves until Shutdown has finished; gives an error when accepting fails
  // for good. When it returns, every connection is closed and no handler is
  // running or will start, the worker pool's included: handlers queued but
  // not started are dropped, and those inside a call are waited for, up to
  // 5 seconds. So what handlers use (the store) may be closed after Serve
  // returns, unless Drained() says that a handler is still inside a call.
  platform::Error Serve();
  // After Serve: whether every handler returned. False when one was still
  // running 5 seconds after the connections closed; it may still be inside
  // the store, which must then not be closed.
  bool Drained() const;
  // Stops accepting, closes idle connections, lets requests in flight finish
  // (at most grace), then closes every connection and makes Serve return.
  // A second call closes the connections still busy at once; it does not
  // shorten Serve's wait for handlers inside a call. Safe from any thread,
  // also while Serve runs.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
