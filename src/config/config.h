// The service's settings: one value, built once at start and passed to what
// needs it (the service, its HTTP server, the management port). Nothing
// reads a setting from a global.
//
// The five service settings come from flags, then environment variables,
// then declared defaults (Refresh). The operating settings come from the
// environment only, from the TARNWICK_* variables (ReadEnvironment); each
// is off, or unchanged, when its variable is unset or empty.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/log.h"

namespace config {

struct Settings {
  // -port/PORT etc.
  std::string Port = ":23456";  // ":" followed by the port text
  std::string Store = "map";    // the store kind's name
  std::string StoreAddr;        // store address (default: a fresh temporary directory)
  std::string StoreUser;
  std::string StorePass;  // never printed
  // -storepass or STOREPASS was given (the variable defined, also when
  // empty): StorePass is the operator's, and TARNWICK_STOREPASS_FILE is not
  // read (storePassFileIgnored when it names a file all the same).
  bool storePassGiven = false;
  bool storePassFileIgnored = false;

  // TARNWICK_LISTEN_HOST: the service port's address as it goes before
  // Port ("127.0.0.1", "[::1]"; localhost is 127.0.0.1); empty: every
  // interface.
  std::string listenHost;
  // TARNWICK_ADMIN_ADDR: the management port's address; empty: none.
  std::string adminAddr;
  // TARNWICK_SHUTDOWN_DELAY: how long the service goes on serving after the
  // first stop signal, with readiness at 503.
  std::chrono::nanoseconds shutdownDelay{0};
  // TARNWICK_ACCESS_LOG=1: one line per answered request.
  bool accessLog = false;
  // TARNWICK_LOG_FORMAT=json|text.
  platform::LogFormat logFormat = platform::LogFormat::Text;
  // TARNWICK_HEADER_TIMEOUT, TARNWICK_IDLE_TIMEOUT, TARNWICK_WRITE_TIMEOUT
  // (a duration below a millisecond counts as one); zero: no limit.
  struct TimeLimits {
    std::chrono::milliseconds header{0}, idle{0}, write{0};
    bool any() const { return header.count() > 0 || idle.count() > 0 || write.count() > 0; }
  } limits;
  // TARNWICK_ACCESS_HEADER: the name of a response header that 200 answers
  // of the authorization route carry the access value in; empty: none.
  std::string accessHeader;
  // TARNWICK_CACHE_SNAPSHOT_INTERVAL: how often the cache kind writes its
  // snapshot in the background while serving; zero: only at the stop.
  std::chrono::nanoseconds cacheSnapshotInterval{0};
  // TARNWICK_ADMIN_TOKEN_FILE: the SHA-256 of the token the file holds (the
  // token itself is not kept); empty: the management port's user routes are
  // off.
  std::string adminTokenDigest;
  // TARNWICK_TLS_CERT and TARNWICK_TLS_KEY, TARNWICK_ADMIN_TLS_CERT and
  // TARNWICK_ADMIN_TLS_KEY: the PEM files (a certificate chain, its key) of
  // the service port's and the management port's TLS; empty: plain HTTP.
  // Both files of a pair or neither; the management pair only with
  // TARNWICK_ADMIN_ADDR.
  struct TlsPair {
    std::string cert, key;
    bool on() const { return !cert.empty(); }
  } tls, adminTls;
};

// The five service settings from flags, environment and defaults; the
// operating settings keep their defaults. On a parse error (or -h) it writes
// the error to standard error and ends the process with status 2. It makes
// the default store directory at every call.
Settings Refresh(int argc, char** argv);

// Reads the operating settings into *s, leaving the five service settings
// as they are, but for StorePass: when storePassGiven is false,
// TARNWICK_STOREPASS_FILE names a file that holds it (EnvSecretFile). A value that cannot be used is an error naming the variable
// (the start then ends with exit status 2); the settings read before it are
// kept. TARNWICK_ACCESS_LOG takes 1/true or 0/false; TARNWICK_ADMIN_ADDR
// "host:port", ":port" or "[v6]:port"; TARNWICK_LISTEN_HOST an IPv4 or IPv6
// address (no brackets, no zone) or localhost, never a name to look up;
// TARNWICK_ADMIN_TOKEN_FILE a file that holds a token (EnvSecretFile).
platform::Error ReadEnvironment(Settings* s);

// Checks the form of a listen address as above (the port 0..65535).
bool IsListenAddr(std::string_view addr);

}  // namespace config
