// A connection's receive: it waits until the socket is readable, holding no
// buffer while it waits, and only then takes a buffer from its thread's
// spares and reads into it.
//
// Readiness is the reactor's edge-triggered flag for the socket. A read that
// got fewer bytes than its buffer has drained the socket, and says so: the
// next receive then waits for the socket to become readable again, with no
// read tried before (which could only fail with EAGAIN) and no change to the
// socket's registration (which Asio's own wait for readiness makes each
// time). A read that filled its buffer leaves the flag set, so the next
// receive tries at once. Bytes the connection already holds (a client that
// pipelines) are the reader's, and need no receive at all.
//
// This uses Asio's epoll reactor below its public interface, as Asio's own
// socket operations do, in the form it has from Boost 1.74 (Debian 12's
// default) to 1.83; the build fails on another version or reactor. What it
// relies on: reactor_op, built from a perform and a complete function, whose
// perform answers not_done, done or done_and_exhausted; the reactor's
// start_op(read_op, descriptor, descriptor state, op, is_continuation,
// allow_speculative), which with allow_speculative performs the op at once
// while the descriptor's try_speculative_ flag for reads is set, clears that
// flag on done_and_exhausted, and sets it again when epoll reports the
// descriptor readable; the socket implementation's socket_ and
// reactor_data_ members; and use_service<reactor> on the socket's context.
//
// Concurrency: a socket's receives and the buffers they take belong to the
// I/O thread the socket's io_context runs on (one thread per context), which
// performs and completes them.
#pragma once

#include <utility>  // before asio/awaitable.hpp, which misses it in Boost 1.74

#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#if BOOST_VERSION < 107400 || BOOST_VERSION >= 108400 || !defined(BOOST_ASIO_HAS_EPOLL) || \
    defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "http/receive.h drives Asio's epoll reactor as Boost 1.74 to 1.83 have it"
#endif

namespace http {

// A buffer one read fills, lent by the I/O thread's spares.
struct ReadChunk {
  static constexpr size_t kBytes = 16u << 10;
  char bytes[kBytes];
};

// The spare read buffers of one I/O thread: at most kKeep are kept; the
// rest are freed as they come back (the caller is told, for the heap's
// return).
class ReadChunks {
 public:
  static constexpr size_t kKeep = 4;
  static ReadChunks& Mine() {
    thread_local ReadChunks c;
    return c;
  }
  // Throws std::bad_alloc when there is no spare and none can be made.
  std::unique_ptr<ReadChunk> Take() {
    if (spare_.empty()) return std::unique_ptr<ReadChunk>(new ReadChunk);  // (not zeroed: a read fills it)
    std::unique_ptr<ReadChunk> c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  // Keeps c, or frees it: then the bytes freed.
  size_t Give(std::unique_ptr<ReadChunk> c) {
    if (!c) return 0;
    if (spare_.size() >= kKeep) return sizeof(ReadChunk);
    spare_.push_back(std::move(c));
    return 0;
  }

 private:
  ReadChunks() { spare_.reserve(kKeep); }
  std::vector<std::unique_ptr<ReadChunk>> spare_;
};

// What one read got: an error (end of stream: asio::error::eof), or bytes,
// which lie in chunk when the read took one.
struct Received {
  boost::system::error_code ec;
  std::string_view bytes;
  std::unique_ptr<ReadChunk> chunk;
};

namespace receive_detail {

namespace adetail = boost::asio::detail;

// One read into a buffer taken for it. Nothing there: no error, no bytes,
// and the buffer went back.
inline Received ReadInto(int fd) {
  Received r;
  try {
    r.chunk = ReadChunks::Mine().Take();
  } catch (const std::bad_alloc&) {
    r.ec = boost::asio::error::no_memory;
    return r;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, r.chunk->bytes, ReadChunk::kBytes, 0);
    if (n > 0) {
      r.bytes = std::string_view(r.chunk->bytes, static_cast<size_t>(n));
      return r;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0)
      r.ec = boost::asio::error::eof;
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
      r.ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    // (Taken from the spares just now, so they have room for it.)
    ReadChunks::Mine().Give(std::move(r.chunk));
    return r;
  }
}

// Where a receive's bytes come from: the socket itself, read into a buffer
// taken then. Another source (a TLS connection's engine over the socket)
// has the same two calls: Read, which gets bytes, nothing yet (no error,
// no bytes: wait for the socket) or an error; and Drained, true when the
// socket is known to hold nothing more after that read.
struct SocketRead {
  int fd;
  Received Read() const { return ReadInto(fd); }
  // Short of the buffer (or the end, or an error).
  bool Drained(const Received& r) const { return r.ec || r.bytes.size() < ReadChunk::kBytes; }
};

// The reactor's operation of one receive, completed on the socket's thread.
// Each is a block of its own size (a connection between requests holds
// nothing else of its thread's; Asio's recycled blocks may be larger), and
// the thread keeps up to kSpare freed ones for the next.
template <typename Handler, typename Source>
class ReceiveOp : public adetail::reactor_op {
 public:
  static constexpr size_t kSpare = 64;
  static void* operator new(size_t size) {
    std::vector<void*>& s = spares();
    if (s.empty()) return ::operator new(size);
    void* p = s.back();
    s.pop_back();
    return p;
  }
  static void operator delete(void* p) {
    std::vector<void*>& s = spares();
    if (s.size() < kSpare) {
      try {
        s.push_back(p);
        return;
      } catch (...) {
      }
    }
    ::operator delete(p);
  }

  ReceiveOp(Source source, Handler&& h)
      : reactor_op(boost::system::error_code(), &ReceiveOp::perform, &ReceiveOp::complete),
        source_(source),
        handler_(std::move(h)) {}

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<ReceiveOp*>(base);
    o->got_ = o->source_.Read();
    if (!o->got_.ec && o->got_.bytes.empty()) return not_done;
    // Drained: the next receive waits for the reactor to see the socket
    // readable again.
    return o->source_.Drained(o->got_) ? done_and_exhausted : done;
  }
  // owner is null when the context is destroyed with the receive pending:
  // the handler is destroyed, not called.
  static void complete(void* owner, adetail::scheduler_operation* base, const boost::system::error_code&, size_t) {
    auto* o = static_cast<ReceiveOp*>(base);
    Handler handler(std::move(o->handler_));
    Received got = std::move(o->got_);
    if (o->ec_ && !got.ec) got.ec = o->ec_;  // the socket was closed: operation_aborted
    delete o;
    if (owner) std::move(handler)(std::move(got));
  }

  static std::vector<void*>& spares() {
    thread_local struct Spares {
      std::vector<void*> v;
      ~Spares() {
        for (void* p : v) ::operator delete(p);
      }
    } s;
    return s.v;
  }

  Source source_;
  Handler handler_;
  Received got_;
};

}  // namespace receive_detail

// A TCP socket of one I/O thread whose receives are Receive's.
class ConnSocket
    : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // One read now, for a socket that is most likely readable (a connection
  // just accepted), outside the reactor. No bytes and no error: nothing
  // there yet.
  Received TryNow() { return receive_detail::ReadInto(native_handle()); }

  // Waits until the socket is readable (not at all when it may still hold
  // bytes) and reads. Resumes through the I/O thread's queue, so the other
  // connections of the thread have their turn. Out of memory for the
  // operation, it completes with an error through the queue; and when even
  // that cannot be queued, the handler is destroyed uncalled (nothing may
  // leave an initiation: Asio would end the process).
  template <typename CompletionToken>
  auto Receive(CompletionToken&& token) {
    return ReceiveFrom(receive_detail::SocketRead{native_handle()}, std::forward<CompletionToken>(token));
  }
  // The same from another source of this socket's bytes (see SocketRead).
  template <typename Source, typename CompletionToken>
  auto ReceiveFrom(Source source, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(Received)>(
        [this, source](auto handler) { this->start(source, std::move(handler)); }, token);
  }

 private:
  template <typename Source, typename Handler>
  void start(Source source, Handler&& handler) {
    namespace adetail = boost::asio::detail;
    using Op = receive_detail::ReceiveOp<std::decay_t<Handler>, Source>;
    Op* op = nullptr;
    try {
      op = new Op(source, std::move(handler));
    } catch (...) {
      try {
        boost::asio::post(get_executor(), [h = std::move(handler)]() mutable {
          Received r;
          r.ec = boost::asio::error::no_memory;
          std::move(h)(std::move(r));
        });
      } catch (...) {
      }
      return;
    }
    auto& impl = impl_.get_implementation();
    reactor().start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
  }
  // The reactor of this socket's context, looked up once per thread (an I/O
  // thread runs one context).
  boost::asio::detail::reactor& reactor() {
    thread_local boost::asio::execution_context* ctx = nullptr;
    thread_local boost::asio::detail::reactor* r = nullptr;
    boost::asio::execution_context& mine = get_executor().context();
    if (ctx != &mine) {
      r = &boost::asio::use_service<boost::asio::detail::reactor>(mine);
      ctx = &mine;
    }
    return *r;
  }
};

}  // namespace http
