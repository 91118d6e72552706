// The HTTP server over Boost.Asio coroutines, with its own request reader
// (parse.h).
#include <utility>  // before asio/awaitable.hpp, which misses it in Boost 1.74

#include "http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "http/deadlines.h"
#include "http/reader.h"
#include "http/receive.h"
#include "http/tls.h"
#include "http/writer.h"
#include "platform/heap.h"
#include "platform/loops.h"
#include "platform/pending.h"
#include "platform/log.h"
#include "platform/text.h"

namespace http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// A connection's socket names its own I/O thread's executor type rather than
// the polymorphic one: that keeps the socket about 40 bytes smaller. Its
// receives are http/receive.h's.
using Socket = ConnSocket;

namespace {

// A pooled buffer, or a request and response together, that grew past this
// is given back to the allocator rather than kept for reuse.
constexpr size_t kKeepBytes = 64u << 10;
// The requests a connection answers in a row out of bytes it already holds
// (a client that pipelines) before the other connections of its thread
// have their turn, as a client that does not pipeline is answered once per
// turn: so a thread's turn, which a new connection waits for, stays short
// however many requests its clients have queued.
constexpr int kAnswersPerTurn = 2;
// The connections the accept loop takes from the backlog in a row.
constexpr int kAcceptsPerTurn = 64;
// How long Serve waits, once the connections are closed, for handlers still
// running on workers.
constexpr std::chrono::seconds kDrainLimit(5);

// Per I/O thread scratch space for the answer being written. The
// connections of one thread take turns on it, so nothing may be kept in it
// across a wait.
std::string& scratchOut() {
  thread_local std::string s;
  return s;
}

// A request (with the reader that reads it) and its response. Each I/O
// thread keeps spare ones, whose buffers have grown, and lends them to its
// connections one request at a time. What a spare one may keep is bounded:
// one that grew past kKeepBytes (a huge head, a large form, the requests a
// client pipelined and did not read the answers of) is freed, and the
// spares of a thread keep at most kPoolBytes together. What is freed is
// noted for the heap's return (platform/heap.h), so memory comes back once
// the clients that made it grow are gone.
struct Exchange {
  explicit Exchange(const ReaderLimits* limits) : reader(limits) {}
  RequestReader reader;
  Response resp;
};
class ExchangePool {
 public:
  std::unique_ptr<Exchange> Take(const ReaderLimits* limits) {
    if (free_.empty()) return std::make_unique<Exchange>(limits);
    std::unique_ptr<Exchange> e = std::move(free_.back().first);
    held_ -= free_.back().second;
    free_.pop_back();
    e->reader.Lend(limits);  // (Reset when it was given)
    return e;
  }
  // Keeps e as a spare, or frees it: then the bytes freed.
  size_t Give(std::unique_ptr<Exchange> e) {
    e->reader.Reset(nullptr);
    e->resp.Reset();
    const size_t bytes = e->reader.HeldBytes() + e->resp.HeldBytes();
    if (free_.size() >= kKeep || bytes > kKeepBytes || held_ + bytes > kPoolBytes) return sizeof(Exchange) + bytes;
    held_ += bytes;
    free_.emplace_back(std::move(e), bytes);
    return 0;
  }

 private:
  static constexpr size_t kKeep = 256;
  static constexpr size_t kPoolBytes = 256u << 10;
  std::vector<std::pair<std::unique_ptr<Exchange>, size_t>> free_;
  size_t held_ = 0;
};
ExchangePool& exchanges() {
  thread_local ExchangePool p;
  return p;
}

// "ip:port" of the peer ("[ip]:port" for IPv6).
std::string remoteText(const Socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return std::string();
  auto a = ep.address();
  std::string s = a.is_v6() && !a.to_v6().is_v4_mapped() ? "[" + a.to_string() + "]"
                                                          : (a.is_v6() ? a.to_v6().to_v4().to_string() : a.to_string());
  return s + ":" + std::to_string(ep.port());
}

// About what one connection's own objects take beside its buffers: its
// Conn, the reactor's state of its socket, its receive and its place in the
// registry between requests (bench/memory.sh: about 600 bytes), and a
// session's frames while a request is under way; noted as freed when it
// ends.
constexpr size_t kConnBytes = 1024;
// How long after a burst of frees the heap's free pages go back: the rest
// of the burst (many clients closing together) goes in the same pass.
constexpr std::chrono::milliseconds kTrimDelay(100);

// A trim of the heap arranged by noteFreed: done when it is destroyed,
// after the delay or when the server stops first.
struct ArrangedTrim {
  ArrangedTrim() = default;
  ArrangedTrim(ArrangedTrim&& o) noexcept : armed(std::exchange(o.armed, false)) {}
  ArrangedTrim& operator=(ArrangedTrim&&) = delete;
  ~ArrangedTrim() {
    if (armed) platform::TrimHeap();
  }
  bool armed = true;
};
awaitable<void> trimHeapSoon(ArrangedTrim) {
  asio::steady_timer t(co_await asio::this_coro::executor, kTrimDelay);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Notes bytes an I/O thread freed; once enough were, the heap's free pages
// go back to the system a moment later.
void noteFreed(size_t n, const asio::io_context::executor_type& ex) {
  if (n == 0 || !platform::HeapFreed(n)) return;
  try {
    asio::co_spawn(ex, trimHeapSoon(ArrangedTrim()), asio::detached);
  } catch (...) {
    // Out of memory for the timer: the temporary's trim runs now.
  }
}

// Writes what the socket takes at once of data, which may lie in the
// scratch space: the bytes taken, all of data unless the socket's buffer is
// full; failed: the connection failed.
size_t writeNow(Socket& sock, std::string_view data, bool* failed) {
  error_code ec;
  size_t n = sock.write_some(asio::buffer(data.data(), data.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  *failed = bool(ec);
  return ec ? 0 : n;
}
// TLS: the whole answer now, or nothing and writeRest finishes it.
size_t writeNow(TlsStream& stream, std::string_view data, bool* failed) { return stream.WriteNow(data, failed); }
// Writes the rest of data that writeNow left, from a copy (the scratch
// space is the thread's, used by others meanwhile), waiting for the socket;
// only this wait starts the write limit's clock.
awaitable<bool> writeRest(Socket& sock, std::string_view rest, ConnDeadline* limit) {
  std::string copy(rest);
  error_code ec;
  if (limit) limit->WriteWaits(CoarseMillis());
  co_await asio::async_write(sock, asio::buffer(copy), asio::redirect_error(use_awaitable, ec));
  if (limit) limit->WriteDone();
  noteFreed(copy.capacity(), sock.get_executor());
  co_return !ec;
}
// TLS: the write writeNow began, finished from a copy of the same bytes.
awaitable<bool> writeRest(TlsStream& stream, std::string_view data, ConnDeadline* limit) {
  std::string copy(data);
  if (limit) limit->WriteWaits(CoarseMillis());
  const bool ok = co_await stream.WriteRest(copy);
  if (limit) limit->WriteDone();
  noteFreed(copy.capacity(), stream.socket().get_executor());
  co_return ok;
}

// What a session reads and writes through: the socket itself, or TLS over
// it (tls.h), which uses the context the connection took (the session
// keeps that context while it runs). Each has the one way a session reads:
// now, for a connection just accepted (whose first request is mostly there),
// and then once the stream is readable.
template <class Stream>
struct StreamOf;
template <>
struct StreamOf<Socket> {
  StreamOf(Socket& sock, const std::shared_ptr<Tls::Context>&) : stream(sock) {}
  Socket& stream;
  Received readNow() { return stream.TryNow(); }
  // Waits for the socket with no buffer held, and reads into one taken then
  // (http/receive.h).
  auto receive() { return stream.Receive(use_awaitable); }
};
template <>
struct StreamOf<TlsStream> {
  StreamOf(Socket& sock, const std::shared_ptr<Tls::Context>& ctx) : stream(sock, *ctx) {}
  TlsStream stream;
  // The first request comes after the handshake, through a receive.
  Received readNow() { return {}; }
  // OpenSSL may hold decrypted bytes the socket no longer shows: its read
  // comes first, and waits for the socket only when it has to.
  awaitable<Received> receive() { return stream.Receive(); }
};

}  // namespace

struct Conn;

// One connection: its socket, whether a request is being handled (a
// connection that is not busy is idle and may be closed by Shutdown) and,
// with time limits, its place in its thread's sweep.
struct Conn : Sweep::Entry {
  explicit Conn(Socket s) : sock(std::move(s)) {}
  Socket sock;
  std::atomic<bool> busy{false};
  bool fresh = true;       // no request answered yet
  Sweep* sweep = nullptr;  // with time limits: its thread's
  std::string remote;      // "ip:port" of the peer, from its session's first run
};

// The TLS handshake of a new connection, bounded by kHandshakeLimit: a
// client that stays silent, or sends what is not TLS (a plain-HTTP request
// among them), is closed. True: the handshake is done.
awaitable<bool> handshake(const std::shared_ptr<Conn>& conn, TlsStream& stream) {
  asio::steady_timer limit(conn->sock.get_executor(), kHandshakeLimit);
  limit.async_wait([conn](error_code ec) {
    if (!ec) conn->sock.close(ec);
  });
  const bool done = co_await stream.Handshake();
  limit.cancel();
  co_return done;
}

// What became of a handler given to the worker pool.
struct WorkerResult {
  std::exception_ptr failure;  // the handler threw
  bool refused = false;        // the pool was full: the handler did not run
};

// A server's listener with its connections. The server's own address is the
// first; each extra listener is one more, which shares the first one's I/O
// threads, worker pool and body budget (owner) and is stopped by it.
struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {
#ifdef __GLIBC__
    // A fixed threshold for mapping allocations on their own: glibc raises
    // it as large blocks are freed, after which a huge head's buffers (up
    // to 1 MiB, header tables of several) would stay in the heap when freed.
    // At 256 KiB they are always mapped, and freeing gives them back.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
    limits.readsForm = opts.readsForm;
    limits.budget = &budget;
    // More I/O threads than usable cores would only add switches.
    int n = opts.ioThreads > 0 ? opts.ioThreads : platform::UsableCores();
    if (n <= 0) n = 1;
    for (int i = 0; i < n; ++i) {
      iocs.push_back(std::make_shared<asio::io_context>(1));
      guards.emplace_back(asio::make_work_guard(*iocs.back()));
      if (opts.limits.any()) sweeps.push_back(std::make_unique<Sweep>());
    }
    for (Listener& l : opts.extraListeners) {
      ServerOptions e;
      e.addr = std::move(l.addr);
      e.handler = std::move(l.handler);
      e.handlerMayBlock = l.handlerMayBlock;
      e.tls = std::move(l.tls);
      extras.push_back(std::make_unique<Impl>(std::move(e), this));
    }
    opts.extraListeners.clear();
  }
  Impl(ServerOptions o, Impl* first) : opts(std::move(o)), iocs(first->iocs), acceptIoc(first->acceptIoc), owner(first) {
    // The management handlers read no form: bodies are dropped.
    limits.readsForm = [](std::string_view, std::string_view) { return false; };
    limits.budget = &first->budget;
  }

  ServerOptions opts;
  BodyBudget budget;
  ReaderLimits limits;  // of every connection's reader
  std::vector<std::shared_ptr<asio::io_context>> iocs;
  // The accept loops run on a thread of their own, so that connections
  // with much to do never hold up the accepting of new ones; when that
  // thread cannot be started, on the first I/O thread. Chosen by Listen.
  std::shared_ptr<asio::io_context> acceptIoc = std::make_shared<asio::io_context>(1);
  std::atomic<asio::io_context*> acceptOn{nullptr};
  std::thread acceptThread;  // of the first listener
  Impl* owner = nullptr;  // of an extra listener: the server's first one
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  int boundPort = 0;  // by listen
  std::vector<std::unique_ptr<Impl>> extras;  // (destroyed before iocs)
  std::vector<std::unique_ptr<Sweep>> sweeps;  // per I/O thread, with time limits
  // The options' or, made by Serve, the server's own; its bound is taken
  // at its first task, once the I/O threads run (platform/workers.h).
  std::shared_ptr<platform::WorkerPool> pool;
  std::atomic<platform::WorkerPool*> poolSeen{nullptr};  // for the gauges
  // The I/O threads that run (fewer than iocs when a thread could not be
  // started); connections go only to those.
  std::atomic<size_t> liveIocs{1};
  // The calls that coroutines of this server's I/O threads wait on and
  // whose completion has not come (platform/pending.h), of every listener:
  // Serve waits for them as for workers.
  std::atomic<int> pending{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> hurry{false};
  std::atomic<bool> stopped{false};
  bool drained = false;  // set by Serve before it returns
  // Guards the set of open connections: the accept loop adds to it and each
  // session's end takes its own out, on any I/O thread, while a stop walks
  // it from the thread that called it.
  platform::Mutex connsMu;
  std::unordered_set<std::shared_ptr<Conn>> conns GUARDED_BY(connsMu);
  platform::Error acceptError;
  size_t next = 0;

  platform::Error listen();
  awaitable<void> acceptLoop();
  template <class Stream>
  struct Session;
  template <class Stream>
  awaitable<void> session(std::shared_ptr<Conn> conn, std::shared_ptr<Tls::Context> tls, Received pending);
  void idle(std::shared_ptr<Conn> conn);
  awaitable<void> dispatch(Conn& conn, Request& req, Response& resp);
  awaitable<void> runPlain(Request& req, Response& resp);
  void opened(Conn& conn);
  void closed(const std::shared_ptr<Conn>& conn);
  awaitable<void> sweep(Sweep& sw);
  void done(const Request* req, bool byServer, bool noWorker, int status, uint64_t bytes, const std::string& remote,
            std::chrono::steady_clock::time_point start);
  std::unique_ptr<Exchange> borrow(const std::string& remote) {
    std::unique_ptr<Exchange> e = exchanges().Take(&limits);
    e->reader.request().remoteAddr = remote;
    return e;
  }
  std::exception_ptr run(Request& req, Response& resp);
  awaitable<WorkerResult> runOnWorker(Request& req, Response& resp);
  void shutdown(std::chrono::milliseconds grace);
  awaitable<void> drain(std::chrono::milliseconds grace);
  void closeConns(bool onlyIdle);
  void startAccepting();
  void stopAll();
};

platform::Error Server::Impl::listen() {
  const std::string& addr = opts.addr;
  auto fail = [&](const std::string& why) { return platform::Error::New("listen tcp " + addr + ": " + why); };
  std::string host, port;
  if (platform::Error err = platform::SplitHostPort(addr, &host, &port)) return fail("address " + addr + ": " + err.message());
  int portNum = 0;  // no port: any free one
  if (!port.empty() && !platform::ParsePort(port, &portNum)) return fail("address " + addr + ": invalid port");
  asio::io_context& ioc = *acceptOn.load();
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(portNum));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(portNum));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(portNum), tcp::resolver::numeric_service, ec);
    if (ec) return fail("lookup " + host + ": " + platform::LowerFirst(ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  platform::Error last;
  for (const auto& ep : candidates) {
    auto acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(ep.protocol(), ec);
    if (ec) {
      last = fail("socket: " + platform::LowerFirst(ec.message()));
      continue;
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) {
      last = fail("bind: " + platform::LowerFirst(ec.message()));
      if (ec == asio::error::address_in_use) return last;
      continue;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = fail("listen: " + platform::LowerFirst(ec.message()));
      continue;
    }
    acceptor = std::move(acc);
    boundPort = acceptor->local_endpoint(ec).port();
    return platform::Error();
  }
  return last ? last : fail("no address to listen on");
}

awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  // Connections waiting in the backlog are taken at once, up to
  // kAcceptsPerTurn in a row, rather than one per turn of the thread: a
  // new connection behind a burst of others waits for one turn, not for
  // one per connection ahead of it.
  error_code ec;
  acceptor->non_blocking(true, ec);
  int inARow = 0;
  for (;;) {
    const size_t index = next++ % liveIocs.load();
    asio::io_context& target = *iocs[index];
    Socket sock(target.get_executor());
    ec = asio::error::would_block;
    if (inARow < kAcceptsPerTurn) acceptor->accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      inARow = 0;
      co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    } else {
      ++inARow;
    }
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: wait and try again, as a transient
      // condition; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        platform::Log("http: Accept error: " + platform::LowerFirst(ec.message()) + "; retrying in " +
                      std::to_string(backoff.count()) + "ms");
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      acceptError = platform::Error::New("accept tcp " + opts.addr + ": " + platform::LowerFirst(ec.message()));
      if (owner) platform::LogError("http: " + acceptError.message());  // the server serves on
      shutdown(std::chrono::milliseconds(0));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    sock.set_option(tcp::no_delay(true), ec);
    // Out of memory for one more connection: that one is closed (with the
    // socket) and accepting goes on.
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(std::move(sock));
      if (!sweeps.empty()) conn->sweep = sweeps[index].get();
      {
        platform::MutexLock lock(connsMu);
        conns.insert(conn);
      }
      if (std::shared_ptr<Tls::Context> ctx = opts.tls ? opts.tls->Current() : nullptr)
        asio::co_spawn(target, session<TlsStream>(conn, std::move(ctx), Received()), asio::detached);
      else
        asio::co_spawn(target, session<Socket>(conn, nullptr, Received()), asio::detached);
    } catch (...) {
      if (conn) {
        platform::MutexLock lock(connsMu);
        conns.erase(conn);
      }
    }
  }
}

std::exception_ptr Server::Impl::run(Request& req, Response& resp) {
  try {
    opts.handler(resp, req);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

awaitable<WorkerResult> Server::Impl::runOnWorker(Request& req, Response& resp) {
  // Run the handler on a worker and resume here, on the connection's own
  // thread, when it is done, or at once when the pool refuses it. Nothing
  // may leave an initiation function (Asio would end the process), so every
  // failure in here becomes a refusal.
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(WorkerResult)>(
      [this, &req, &resp](auto completion) {
        using Completion = decltype(completion);
        auto ex = asio::get_associated_executor(completion);
        std::shared_ptr<Completion> done;
        try {
          done = std::make_shared<Completion>(std::move(completion));
          platform::WorkerPool::Task task = [this, &req, &resp, ex, done] {
            WorkerResult result{run(req, resp), false};
            asio::post(ex, [done, result]() mutable { (*done)(std::move(result)); });
          };
          if (pool->Submit(task)) return;
        } catch (...) {
        }
        if (!done) return;  // out of memory before anything was set up
        try {
          asio::post(ex, [done] { (*done)(WorkerResult{nullptr, true}); });
        } catch (...) {
        }
      },
      use_awaitable);
}

namespace {
// What an exception says: its what(), or "unknown failure" for one that is
// not a std::exception.
std::string whatOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}
void logAbandoned(const std::string& remote, std::exception_ptr failure) {
  platform::Log("http: panic serving " + remote + ": " + whatOf(failure));
}
// A session ended by an exception (out of memory, most likely): the
// connection goes, the server stays.
void logEnded(std::exception_ptr failure) noexcept {
  try {
    platform::Log("http: connection ended: " + whatOf(failure));
  } catch (...) {
  }
}
}  // namespace

// Tells the hook of one answered request. req: null when no head was read.
void Server::Impl::done(const Request* req, bool byServer, bool noWorker, int status, uint64_t bytes,
                        const std::string& remote, std::chrono::steady_clock::time_point start) {
  Completed c;
  c.byServer = byServer;
  c.noWorker = noWorker;
  c.remote = remote;
  if (req) {
    c.method = req->method;
    c.path = req->path;
    c.route = req->route;
  }
  c.status = status;
  c.bodyBytes = bytes;
  c.took = std::chrono::steady_clock::now() - start;
  opts.onRequestDone(c);
}

// Closes the connections of one I/O thread that are past their deadline.
// Closing cancels what the session waits in, which then ends as for a peer
// that went away.
awaitable<void> Server::Impl::sweep(Sweep& sw) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  error_code ec;
  while (!stopped) {
    tick.expires_after(Sweep::Every(opts.limits));
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
    sw.Expire(CoarseMillis(), [&](Sweep::Entry* e) {
      static_cast<Conn*>(e)->sock.close(ec);
      if (opts.onTimedOut) opts.onTimedOut(e->limit);
    });
  }
}

// What a session keeps of its connection, in its frame: the exchange it
// borrows while a request is under way, the time limits' steps and what
// the hooks measure.
template <class Stream>
struct Server::Impl::Session {
  Session(Impl& s, Conn& c, StreamOf<Stream>& st)
      : server(s), conn(c), stream(st), remote(c.remote), fresh(c.fresh), deadline(s.opts.limits, &c),
        timed(c.sweep != nullptr), hooked(s.opts.onRequestDone != nullptr) {}
  Impl& server;
  Conn& conn;
  StreamOf<Stream>& stream;
  const std::string& remote;
  bool& fresh;  // no request answered yet on this connection
  std::unique_ptr<Exchange> ex;  // borrowed while a request is under way
  ConnDeadline deadline;
  // Hooks and time limits read no clock when they are off.
  const bool timed, hooked;
  std::chrono::steady_clock::time_point start{};  // of the request under way (hooked)
  bool abandoned = false;  // the handler threw: the connection ends unanswered
  int inARow = 0;     // answers since the last read or turn given up
  std::string reply;  // the one the server closes with

  ConnDeadline* writeLimit() { return timed && deadline.writeLimited() ? &deadline : nullptr; }

  // A request begins: with the bytes pipelined after the last one, if any.
  RequestReader::Status begin() {
    if (timed) deadline.RequestBegins(CoarseMillis(), ex != nullptr, fresh);
    if (hooked && ex) start = std::chrono::steady_clock::now();
    return ex ? ex->reader.Feed({}) : RequestReader::Status::kNeedMore;
  }
  // About to wait for bytes.
  void waiting() {
    inARow = 0;
    if (timed) deadline.Waiting(CoarseMillis(), ex != nullptr, ex && ex->reader.inBody(), fresh);
  }
  // A new connection's first request is mostly there when its session
  // starts: it is read at once, not a turn later. Nothing read: wait for it.
  Received tryFirstRead() { return fresh && !ex ? stream.readNow() : Received(); }
  // Feeds the reader the bytes read, and gives their buffer back.
  void take(Received& got, RequestReader::Status* st) {
    if (!ex) {  // the request's first bytes
      if (hooked) start = std::chrono::steady_clock::now();
      if (timed) deadline.FirstBytes(CoarseMillis());
      ex = server.borrow(remote);
    }
    *st = ex->reader.Feed(got.bytes);
    noteFreed(ReadChunks::Mine().Give(std::move(got.chunk)), conn.sock.get_executor());
    conn.busy = ex->reader.inBody();
  }
  // The answer to write: the handler's, or the server's refusal.
  struct Answer {
    std::string_view bytes;
    const Request* req = nullptr;  // null: no head was read
    int status = 0;
    uint64_t bodyBytes = 0;
    bool close = false;
    bool byServer = false;  // the server's own answer, not a handler's
  };
  Answer answer(bool byServer) {
    Request& req = ex->reader.request();
    const bool close = !ex->reader.keepAlive() || server.stopping;
    const bool head = req.method == "HEAD";
    std::string& out = scratchOut();
    WriteResponse(ex->resp, Framing{req.versionMinor == 0, close, head}, &out);
    return {out, &req, ex->resp.status(), BodyBytes(ex->resp, head), close, byServer};
  }
  Answer refusal() {
    const int code = ex->reader.status();
    ClosingReply r = MakeClosingReply(code);
    reply = std::move(r.bytes);
    // 413 and 503 come after a whole head; 400 and 431 may not.
    const bool headRead = code == 413 || code == 503;
    return {reply, headRead ? &ex->reader.request() : nullptr, code, r.bodyBytes, true, true};
  }
  // Done with the request: an idle connection keeps no exchange. True when
  // the connection has had its turn (it answers on from bytes it holds).
  bool next() {
    fresh = false;
    if (scratchOut().capacity() > kKeepBytes) std::string().swap(scratchOut());
    conn.busy = false;
    if (ex->reader.holding()) {
      ex->reader.Next();
      ex->resp.Reset();
      return ++inARow % kAnswersPerTurn == 0;
    }
    // (Giving the exchange resets its reader and response.)
    noteFreed(exchanges().Give(std::move(ex)), conn.sock.get_executor());
    return false;
  }
  // The handler threw: one log line, and the connection ends.
  void abandon(std::exception_ptr failure) {
    abandoned = true;
    logAbandoned(remote, failure);
  }
  // Writes what the socket takes of bytes at once (most answers: no
  // coroutine of their own); gives the rest, which must wait.
  std::string_view writeNow(std::string_view bytes, bool* failed) {
    return bytes.substr(http::writeNow(stream.stream, bytes, failed));
  }
  // Between requests, with nothing read: a plain connection waits in idle,
  // keeping no coroutine (a TLS one, whose engine lives here, waits here).
  bool goesIdle() const { return std::is_same_v<Stream, Socket> && !ex && !fresh; }
  // The request hooks (metrics, access log) hear of the answer written.
  void report(const Answer& a, bool refused) {
    if (hooked) server.done(a.req, a.byServer, a.byServer && !refused, a.status, a.bodyBytes, remote, start);
  }
  // The connection ends: a refused request, or one whose client went away
  // (with its pipelined requests).
  void finish() {
    if (ex) noteFreed(exchanges().Give(std::move(ex)), conn.sock.get_executor());
  }
};

// One connection's requests, one after another: read, feed the reader,
// handle, write. The reader, request and response are borrowed while a
// request is under way and the buffers are the thread's (a plain
// connection's read buffer is taken only once the socket is readable).
// Writes are tried directly and only wait when the socket does not take
// them. Between requests a plain connection keeps no coroutine: the session
// ends and the connection waits in idle, whose receive starts a session
// again with the bytes it read (pending). A TLS connection, whose engine
// lives in the session, does its handshake first and waits in its session.
// Whatever ends a connection (an exception included), the socket is closed
// and the connection leaves the registry.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// g++ 12 takes the frame's allocation, inlined from Asio's recycling
// allocator, and the frame's release for a mismatched pair (a false
// positive of that version).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class Stream>
awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn, std::shared_ptr<Tls::Context> tls,
                                      Received pending) {
  Socket& sock = conn->sock;
  if (conn->fresh) opened(*conn);
  bool idleNext = false;  // the session ends with the connection between requests
  try {
    if (conn->fresh) conn->remote = remoteText(sock);
    StreamOf<Stream> held(sock, tls);
    bool open = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) open = co_await handshake(conn, held.stream);
    Session<Stream> s(*this, *conn, held);
    while (open && !stopping) {
      // Read until the reader has a request (or refuses the connection).
      RequestReader::Status st = s.begin();
      while (open && st == RequestReader::Status::kNeedMore) {
        if (s.ex && s.ex->reader.TakeContinue()) {
          bool failed = false;
          const std::string_view rest = s.writeNow(kContinue, &failed);
          if (!failed && !rest.empty()) failed = !co_await writeRest(held.stream, rest, s.writeLimit());
          if (!(open = !failed)) break;
        }
        s.waiting();
        Received got = pending.bytes.empty() ? s.tryFirstRead() : std::exchange(pending, Received());
        if (got.bytes.empty() && !got.ec) {
          if ((idleNext = s.goesIdle())) break;
          got = co_await held.receive();  // through the thread's queue: the others have their turn
        }
        if (!(open = !got.ec && !got.bytes.empty())) break;
        s.take(got, &st);
      }
      if (s.timed && !idleNext) s.deadline.Clear();
      if (idleNext || !open) break;
      const bool refused = st == RequestReader::Status::kReject;
      if (!refused) {
        try {
          co_await dispatch(*conn, s.ex->reader.request(), s.ex->resp);
        } catch (...) {
          s.abandon(std::current_exception());
        }
        // A handler may have ended on a store's thread: back to this one.
        if (!sock.get_executor().running_in_this_thread()) co_await asio::post(sock.get_executor(), use_awaitable);
        if (s.abandoned) break;
      }
      const typename Session<Stream>::Answer a = refused ? s.refusal() : s.answer(s.ex->resp.refused());
      bool failed = false;
      const std::string_view rest = s.writeNow(a.bytes, &failed);
      if (!failed && !rest.empty()) failed = !co_await writeRest(held.stream, rest, s.writeLimit());
      open = !failed && !a.close;
      s.report(a, refused);
      if (refused) break;
      if (s.next()) co_await asio::post(sock.get_executor(), use_awaitable);
    }
    s.finish();
  } catch (...) {
    idleNext = false;
    logEnded(std::current_exception());
  }
  idleNext && !stopping ? idle(std::move(conn)) : closed(conn);
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// A plain connection between requests: what it holds is its Conn and one
// receive (http/receive.h), whose completion starts its session again with
// the bytes read; an error (the peer went away, the socket was closed by a
// time limit or the stop) ends the connection. Its deadline, the idle limit,
// was set by the session before it ended.
void Server::Impl::idle(std::shared_ptr<Conn> conn) {
  Socket& sock = conn->sock;
  sock.Receive([this, conn = std::move(conn)](Received got) {
    try {
      if (got.ec || stopping) {
        closed(conn);
        return;
      }
      // The session runs here and now, as co_spawn's would after a turn of
      // the thread: the bytes came through the thread's queue already. Its
      // failures end in the session itself.
      asio::any_io_executor ex = conn->sock.get_executor();
      asio::detail::awaitable_thread<asio::any_io_executor>(session<Socket>(conn, nullptr, std::move(got)), ex).launch();
    } catch (...) {
      // Out of memory for the session: the connection goes.
      try {
        closed(conn);
      } catch (...) {
      }
    }
  });
}

// The handler's run on this request: the coroutine here; the plain
// function here, or on a worker where it may block. What the handler
// throws leaves the awaited run; an answer that is the server's own 503 (no
// worker took the handler, or the coroutine's call found none) is marked
// in the response (Response::refused). Not a coroutine itself, so that the
// coroutine handler's frame is the request's one frame (Asio recycles one
// per thread). The connection is busy from here on.
awaitable<void> Server::Impl::dispatch(Conn& conn, Request& req, Response& resp) {
  conn.busy = true;
  if (opts.asyncHandler) return opts.asyncHandler(resp, req);
  return runPlain(req, resp);
}

awaitable<void> Server::Impl::runPlain(Request& req, Response& resp) {
  std::exception_ptr failure;
  if (opts.handlerMayBlock) {
    WorkerResult r = co_await runOnWorker(req, resp);
    if (r.refused) Unavailable(resp);
    failure = r.failure;
  } else {
    failure = run(req, resp);
  }
  if (failure) std::rethrow_exception(failure);
}

void Server::Impl::opened(Conn& conn) {
  error_code ec;
  conn.sock.non_blocking(true, ec);
  if (conn.sweep) conn.sweep->Link(&conn);
  if (opts.onConnectionOpened) opts.onConnectionOpened();
}

void Server::Impl::closed(const std::shared_ptr<Conn>& conn) {
  error_code ec;
  noteFreed(kConnBytes, conn->sock.get_executor());
  conn->sock.shutdown(Socket::shutdown_send, ec);
  conn->sock.close(ec);
  if (conn->sweep) conn->sweep->Unlink(conn.get());
  if (opts.onConnectionClosed) opts.onConnectionClosed();
  platform::MutexLock lock(connsMu);
  conns.erase(conn);
}

void Server::Impl::closeConns(bool onlyIdle) {
  platform::MutexLock lock(connsMu);
  for (const auto& c : conns) {
    if (onlyIdle && c->busy) continue;
    asio::post(c->sock.get_executor(), [c] {
      error_code ec;
      c->sock.shutdown(Socket::shutdown_both, ec);
      c->sock.close(ec);
    });
  }
}

void Server::Impl::shutdown(std::chrono::milliseconds grace) {
  if (stopping.exchange(true)) {
    hurry = true;  // a second call cuts the wait for requests in flight short
    return;
  }
  asio::io_context* on = acceptOn.load();
  asio::post(on ? *on : *iocs[0], [this] {
    if (acceptor) {
      error_code ec;
      acceptor->close(ec);
    }
  });
  closeConns(true);
  if (owner) return;  // an extra listener: the server's own drain waits for its connections
  for (auto& e : extras) e->shutdown(grace);
  // The wait for busy connections runs on the first I/O thread: starting a
  // thread for it could fail under a task limit.
  asio::co_spawn(*iocs[0], drain(grace), asio::detached);
}

awaitable<void> Server::Impl::drain(std::chrono::milliseconds grace) {
  auto empty = [this] {
    for (auto& e : extras) {
      platform::MutexLock lock(e->connsMu);
      if (!e->conns.empty()) return false;
    }
    platform::MutexLock lock(connsMu);
    return conns.empty();
  };
  asio::steady_timer tick(co_await asio::this_coro::executor);
  error_code ec;
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!empty() && !hurry && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (!empty()) {
    closeConns(false);
    for (auto& e : extras) e->closeConns(false);
    auto hard = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!empty() && std::chrono::steady_clock::now() < hard) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
  stopAll();
  stopped = true;
}

void Server::Impl::stopAll() {
  for (auto& g : guards) g.reset();
  for (auto& ioc : iocs) ioc->stop();
  acceptIoc->stop();
}

void Server::Impl::startAccepting() {
  if (acceptOn.load()) return;
  asio::io_context* on = iocs[0].get();
  try {
    acceptThread = std::thread([ioc = acceptIoc] {
      pthread_setname_np(pthread_self(), "tw-accept");
      auto guard = asio::make_work_guard(*ioc);
      ioc->run();
    });
    on = acceptIoc.get();
  } catch (const std::exception& e) {
    platform::Log(std::string("http: cannot start the accept thread (") + e.what() +
                  "); accepting on the first I/O thread");
  }
  acceptOn = on;
  for (auto& e : extras) e->acceptOn = on;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  if (!impl_->stopped) impl_->stopAll();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
}

platform::Error Server::Listen() {
  impl_->startAccepting();
  if (platform::Error err = impl_->listen()) return err;
  for (auto& e : impl_->extras) {
    if (platform::Error err = e->listen()) {
      impl_->acceptor.reset();
      impl_->boundPort = 0;
      for (auto& b : impl_->extras) b->acceptor.reset(), b->boundPort = 0;
      return err;
    }
  }
  return {};
}

bool Server::Drained() const { return impl_->drained; }

int Server::Port() const { return impl_->boundPort; }

int Server::ListenerPort(size_t i) const { return impl_->extras.at(i)->boundPort; }

int Server::WorkerThreads() const {
  platform::WorkerPool* p = impl_->poolSeen.load(std::memory_order_acquire);
  return p ? p->threads() : 0;
}

size_t Server::WorkerQueued() const {
  platform::WorkerPool* p = impl_->poolSeen.load(std::memory_order_acquire);
  return p ? p->queued() : 0;
}

platform::Error Server::Serve() {
  if (!impl_->acceptor) {
    if (auto err = Listen()) return err;
  }
  // An I/O thread that cannot be started (a task limit) leaves the server
  // with those it has; this thread is the first.
  std::vector<std::thread> threads;
  threads.reserve(impl_->iocs.size());
  for (size_t i = 1; i < impl_->iocs.size(); ++i) {
    try {
      threads.emplace_back([this, i] {
        pthread_setname_np(pthread_self(), "tw-io");
        platform::PendingScope counted(&impl_->pending);
        platform::LoopScope loop(*impl_->iocs[i]);  // the stores' calls from here stay on this thread
        impl_->iocs[i]->run();
      });
    } catch (const std::exception& e) {
      platform::Log(std::string("http: cannot start an I/O thread (") + e.what() + "); serving with " +
                    std::to_string(i) + " I/O threads");
      break;
    }
  }
  impl_->liveIocs = threads.size() + 1;
  impl_->pool = impl_->opts.workers;
  if (!impl_->pool)
    impl_->pool = std::make_shared<platform::WorkerPool>(platform::WorkerPool::kDefaultThreads,
                                                         platform::WorkerPool::kDefaultQueue);
  impl_->poolSeen.store(impl_->pool.get(), std::memory_order_release);
  for (auto& e : impl_->extras) {
    e->liveIocs = impl_->liveIocs.load();
    e->pool = impl_->pool;
  }
  for (size_t i = 0; i < impl_->sweeps.size() && i < impl_->liveIocs; ++i)
    asio::co_spawn(*impl_->iocs[i], impl_->sweep(*impl_->sweeps[i]), asio::detached);
  asio::io_context& accepting = *impl_->acceptOn.load();
  asio::co_spawn(accepting, impl_->acceptLoop(), asio::detached);
  for (auto& e : impl_->extras) asio::co_spawn(accepting, e->acceptLoop(), asio::detached);
  {
    platform::PendingScope counted(&impl_->pending);
    platform::LoopScope loop(*impl_->iocs[0]);
    impl_->iocs[0]->run();
  }
  for (auto& t : threads) t.join();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // Serve returns only once Shutdown has stopped the I/O threads, and the
  // tasks on workers have returned: those not started yet are dropped
  // (their connections are closed), and those inside a call get kDrainLimit,
  // which the calls coroutines wait on (completing on a store's own
  // threads) share.
  while (!impl_->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  bool workersDone = impl_->pool->Close(kDrainLimit);
  // A completion still to come posts to a context that lives as long as the
  // server; once none is, nothing touches the store on the server's behalf.
  while (impl_->pending.load() > 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->drained = workersDone && impl_->pending.load() == 0;
  return impl_->acceptError;
}

void Server::Shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

}  // namespace http
