// TLS of a listener, with no socket in it: a certificate chain and its key,
// both PEM files, loaded into an OpenSSL context that new connections take
// (through Boost.Asio's ssl::stream, server.cpp), and loaded again on
// request.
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
// changes only what new connections get.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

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

}  // namespace http
