// TLS of a listener: a certificate chain and its key, both PEM files,
// loaded into an OpenSSL context that new connections take, and loaded
// again on request; and TlsStream, one connection's TLS over its socket.
//
// The context offers TLS 1.2 and 1.3 only, chooses the cipher by the
// server's order of preference, issues session tickets (and keeps a
// server-side session cache of at most 20,480 sessions, OpenSSL's default,
// for clients without tickets), selects ALPN "http/1.1" when the client
// offers it (a client that offers only other protocols goes on without
// ALPN), refuses renegotiation (a client could ask for one handshake's
// cost after another on one connection) and gives read and write buffers
// back while a connection is idle.
//
// A file that cannot be read, that holds no PEM certificate (or key), or a
// key that does not match the certificate is an error naming the setting
// and the file, never anything of its contents. A key protected by a
// passphrase is refused (no prompt is ever shown).
//
// Concurrency: Current and Reload are safe from any thread at any time. A
// connection keeps the context it took while it is open, so a reload
// changes only what new connections get. A TlsStream belongs to its
// socket's I/O thread.
#pragma once

#include <utility>  // before asio/awaitable.hpp, which misses it in Boost 1.74

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/receive.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace http {

// Where a listener's pair comes from: the files, and the settings that
// named them (for the errors).
struct TlsFiles {
  std::string cert, key;
  std::string certSetting, keySetting;
};

// How long a new TLS connection may take to finish its handshake; one that
// has not by then is closed.
inline constexpr std::chrono::seconds kHandshakeLimit(10);

class Tls {
 public:
  using Context = boost::asio::ssl::context;
  // Loads the pair; on error *out is left empty.
  static platform::Error Load(TlsFiles files, std::shared_ptr<Tls>* out);

  // The context a new connection takes.
  std::shared_ptr<Context> Current() const EXCLUDES(mu_);
  // Reads the pair again from the same files: on success new connections
  // get it; on error the current one stays and the error says why.
  platform::Error Reload() EXCLUDES(mu_);
  const TlsFiles& files() const { return files_; }

 private:
  explicit Tls(TlsFiles files) : files_(std::move(files)) {}
  const TlsFiles files_;
  // Guards the context: a reload (the signal thread) swaps it while the
  // I/O threads take it for new connections.
  mutable platform::Mutex mu_;
  std::shared_ptr<Context> ctx_ GUARDED_BY(mu_);
};

// A context for the pair in files, made as above; the error names the file.
platform::Error MakeTlsContext(const TlsFiles& files, std::shared_ptr<Tls::Context>* out);

// One connection's TLS, driven directly on its socket: OpenSSL reads and
// writes the socket itself (no copy through buffers of its own beside
// OpenSSL's), and waits for it through the socket's reactor only when a
// call cannot go on.
//
// Reads: OpenSSL reads ahead (one recv takes whatever the socket holds, not
// a record's header and then its body), decrypted bytes go into a buffer of
// the thread's spares (http/receive.h) as a plain connection's do, and a
// read that drained the socket lets the next one wait for the socket's next
// edge rather than try a recv that fails. Bytes OpenSSL already holds are
// read at once (through the thread's queue, as any receive).
//
// Writes: each answer is one SSL_write of one record (two or more for an
// answer over 16 KiB), sent with one send when the socket takes it. One
// that has to wait is finished by WriteRest with the same bytes (which may
// have moved: the caller's copy).
//
// OpenSSL's read and write buffers go back while the connection is idle
// (the context's mode), so an idle connection holds its SSL object alone.
// The stream never sends close_notify: the connection's end is the socket's
// close, as before any answer with "Connection: close".
class TlsStream {
 public:
  // Throws std::bad_alloc when OpenSSL has no memory for the connection.
  TlsStream(ConnSocket& sock, Tls::Context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server's handshake; false: it failed, or the socket was closed
  // (which is how a time limit ends it).
  boost::asio::awaitable<bool> Handshake();
  // Decrypted bytes, or an error (the end of the stream: eof).
  boost::asio::awaitable<Received> Receive();
  // Writes data now if the socket takes it: then data.size(). Else 0, and
  // WriteRest finishes the write (failed: the connection failed).
  size_t WriteNow(std::string_view data, bool* failed);
  // Finishes the write WriteNow began (or makes it), waiting for the
  // socket; data is the same bytes, wherever they lie now.
  boost::asio::awaitable<bool> WriteRest(std::string_view data);
  ConnSocket& socket() { return sock_; }

  // OpenSSL's socket I/O (its BIO), with what the last read told.
  struct Io;

 private:
  struct Source;  // a receive's source (http/receive.h)
  ConnSocket& sock_;
  SSL* ssl_ = nullptr;
  bool drained_ = false;    // a recv of the read under way took less than it asked for
  bool wantsRead_ = false;  // the write under way waits for the socket to be readable
};

}  // namespace http
