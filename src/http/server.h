// An HTTP/1.1 server: one asynchronous session per connection over a pool of
// I/O threads (one per core). Requests of one connection are answered in
// order; connections are served concurrently and all reach the one handler.
//
// A listener's handler is a coroutine (AsyncHandler) or a plain function
// (Handler). A coroutine starts on the connection's I/O thread and awaits
// what it waits for (store calls, storage/await.h), holding no thread while
// it waits; between two calls it may go on on the thread that completed the
// first (storage/await.h's Onward), and once it has ended the server goes
// back to the connection's thread before it writes the answer. A plain function runs inline on the I/O thread, or, when the
// options say that it may block, on the pool of worker threads, so a slow
// handler never holds the threads that read and write connections. The pool
// (platform/workers.h: four threads per usable core, at least 8, less when
// RLIMIT_NPROC leaves less room, and a queue of at most 4,096 tasks beyond
// them) is the server's own or one given in the options, shared with the
// store calls that wait (storage/workers.h). A request that finds the queue
// full is answered 503 "service unavailable" as plain text, by the server
// or by a coroutine whose call found no worker (http::Unavailable). A
// thread that cannot be started never ends the process: the server serves
// with the threads it has.
//
// Time limits are off unless ServerOptions sets them (see TimeLimits).
// Request headers may take up to 1 MiB (larger: 431 and the connection is
// closed); a malformed request gets 400 and the connection is closed.
//
// Beside its address a server may serve further listeners (extraListeners),
// each with its own handler, on the same I/O threads and worker pool; they
// have no hooks and no time limits, and Shutdown stops them with the rest.
//
// A handler that throws (the random source failing) abandons its request:
// one log line names the client's address and the failure, and the
// connection is closed without a response. Serving goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/awaitable.h"
#include "http/http.h"
#include "http/limits.h"
#include "platform/error.h"
#include "platform/workers.h"

namespace http {
class Tls;
}

namespace http {

// What a hook learns of one answered request: the server's own refusals
// (400, 413, 431, 503) included, a request abandoned by its handler not.
// The texts are valid during the call only.
struct Completed {
  std::string_view remote;  // "ip:port"
  std::string_view method;  // empty when the head could not be read
  std::string_view path;    // decoded, as Request::path
  int route = -1;           // Request::route: the route the router chose (-1: none)
  // The server answered it itself, not a handler: a request it refused (400,
  // 413, 431, the body budget's 503) or found no worker for (503).
  bool byServer = false;
  // Of the server's own 503s, the one to a request that no worker took (the
  // pool's queue full, or no worker could start); the other is the body
  // budget's.
  bool noWorker = false;
  int status = 0;
  uint64_t bodyBytes = 0;   // of the body written (none for HEAD)
  // From the first byte of the request (the end of the previous one when
  // it was pipelined) to its answer written.
  std::chrono::steady_clock::duration took{};
};

// A further listening address of a server, with its handler.
struct Listener {
  std::string addr;
  Handler handler;
  bool handlerMayBlock = false;
  std::shared_ptr<Tls> tls;  // null: plain HTTP
};

struct ServerOptions {
  // ":port" (every interface), "host:port" or "[v6]:port".
  std::string addr;
  // The handler: the coroutine when set, else the plain function (on a
  // worker with handlerMayBlock).
  AsyncHandler asyncHandler;
  Handler handler;
  bool handlerMayBlock = false;
  // The worker pool; null: the server makes its own when it serves. Serve
  // closes it before it returns.
  std::shared_ptr<platform::WorkerPool> workers;
  // Whether the handler of a request (by method and decoded path) reads its
  // form. Bodies of the others are read and dropped as they arrive; null:
  // every request may read its form. Either way a body is kept only as far
  // as form reading can use it (reader.h).
  std::function<bool(std::string_view method, std::string_view path)> readsForm;
  // 0: one per core.
  int ioThreads = 0;
  // TLS on addr (tls.h): each new connection takes the pair current then,
  // and is closed when its handshake fails (a plain-HTTP request included)
  // or has not finished within kHandshakeLimit. Null: plain HTTP.
  std::shared_ptr<Tls> tls;

  // Hooks of the listener at addr, called on the connection's I/O thread;
  // null: not called, and nothing is measured for them. A hook must be
  // quick and must not throw.
  std::function<void(const Completed&)> onRequestDone;
  std::function<void()> onConnectionOpened, onConnectionClosed;
  TimeLimits limits;
  // Called on the connection's I/O thread when a time limit closes it.
  std::function<void(Limit)> onTimedOut;

  std::vector<Listener> extraListeners;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on addr and then on every extra listener's address;
  // the first that fails is the error, which reads like
  // "listen tcp :23456: bind: address already in use".
  platform::Error Listen();
  // The port bound by Listen at addr; of extraListeners[i] with ListenerPort.
  int Port() const;
  int ListenerPort(size_t i) const;
  // The worker pool's threads and the tasks waiting in its queue (0 before
  // Serve). Safe from any thread.
  int WorkerThreads() const;
  size_t WorkerQueued() const;
  // Serves until Shutdown has finished; gives an error when accepting fails
  // for good. When it returns, every connection is closed and no handler is
  // running or will start, the worker pool's included: tasks queued but
  // not started are dropped, and those inside a call are waited for, up to
  // 5 seconds, as are the calls that coroutines wait on and whose
  // completion has not come (platform/pending.h). So what handlers use (the
  // store) may be closed after Serve returns, unless Drained() says that a
  // call is still under way.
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
