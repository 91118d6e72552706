// The management port's handler.
//
//   GET /livez    200 "ok" while the process serves.
//   GET /readyz   200 "ok" when the store answers a probe (a Get of key
//                 "readyz-probe" in namespace "tarnwick"; ErrNotFound is an
//                 answer) within the probe bound (1 s); else 503 with the
//                 reason in one line. 503 "draining" from SetDraining on.
//   GET /metrics  the metrics' text exposition (platform/metrics.h).
//   GET /version  {"version":"...","store":"..."}
//   POST /users/<name>/revoke   removes the user's access and token records
//                 (RevokeUser, accounts.h): 200 "revoked", or 200 "no access
//                 value to revoke"; 404 "no such user".
//   POST /users/<name>/delete   the same and the user record: 200
//                 "deleted"; 404 "no such user".
//   anything else 404.
//
// The two user routes exist only when TARNWICK_ADMIN_TOKEN_FILE names a
// token (else they are 404 like any unknown path), and they need the header
// "Authorization: Bearer <token>": a request without it or with another
// token gets 401 "unauthorized" (with "WWW-Authenticate: Bearer") and
// changes nothing. Only the SHA-256 of the token is kept, and the digests
// are compared in constant time. <name> is one path segment of the request
// target, percent-decoded (so a name holding "/" is written %2F). A store
// failure is 500 with the reason in one line; what was removed before it
// stays removed, and the call can be made again.
//
// The probe runs on a thread of the Admin's own, never on the caller's: the
// caller waits at most the bound for it. At most one probe is in flight;
// callers that arrive while one runs wait for its outcome (each for at most
// the bound from its own arrival), so a stuck store holds one probe thread
// and nothing piles up. Because /readyz may wait up to the bound, the
// listener runs this handler as one that may block (AdminListener).
//
// Concurrency: ServeHTTP and SetDraining are safe from any thread. The
// store must outlive the Admin; the destructor waits for a probe in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/http.h"
#include "http/server.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/thread_annotations.h"
#include "storage/db.h"

namespace server {

class Admin {
 public:
  struct Options {
    storage::DB* store = nullptr;  // probed by /readyz
    std::string storeKind;         // for /version and the build info
    std::chrono::milliseconds probeTimeout{1000};
    std::string tokenDigest{};  // Settings::adminTokenDigest; empty: no user routes
  };
  explicit Admin(Options options);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
  }

  // From now on /readyz answers 503 (a stop signal arrived).
  void SetDraining();

  // The readiness check /readyz answers with: no error, or the reason.
  platform::Error Ready();

 private:
  void probeLoop();
  // POST /users/<name>/revoke and /delete; false when the request is no
  // such call (then 404 as any other path).
  bool serveUser(http::ResponseWriter& w, http::Request& r);

  const Options options_;
  platform::Mutex mu_;
  std::condition_variable cv_;  // waits on mu_
  std::thread prober_ GUARDED_BY(mu_);  // started at the first check
  bool draining_ GUARDED_BY(mu_) = false;
  bool requested_ GUARDED_BY(mu_) = false;  // a probe is asked for and not yet started
  bool running_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  uint64_t finished_ GUARDED_BY(mu_) = 0;  // probes finished so far
  platform::Error last_ GUARDED_BY(mu_);   // the outcome of the latest finished probe
};

// The management port as a further listener of the service's HTTP server
// (ServerOptions::extraListeners): on the same I/O threads, its handlers on
// the worker pool, so a /readyz that waits holds no I/O thread. The server
// binds it in Listen; a failure there (the start then ends with exit 2)
// reads like "listen tcp 127.0.0.1:9100: bind: address already in use".
// The admin must outlive the server's Serve.
http::Listener AdminListener(Admin* admin, std::string addr);

}  // namespace server
