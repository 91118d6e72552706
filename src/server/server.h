// The service object: the route table, the store, and the handlers for
// registration and authorization.
//
// Records kept in the store:
//   user record:   key "users"  in the namespace of the user name    -> user identifier
//   access record: key "access" in the namespace of the user id      -> access value
//   token record:  key "token"  in the namespace of the access value -> token value
// All three values are random version 4 UUID texts.
//
// The handlers run concurrently. Registration of one name (check, then
// create) and the first authorization of one user (read, create, read
// again) end in the store's Create, which stores a record only where none
// is: of overlapping registrations of one stored record exactly one gets
// 200, and every first authorization of one user hands out the value whose
// Create won. Where the store kind's Create is atomic across processes
// (DB::CreateIsAtomic), this holds for every service process sharing the
// store; otherwise only within each process, and the service says so in one
// line at start. A striped set of mutexes keyed by the access record lets
// one first authorization per user and process write records at a time;
// their waiters hold no thread (platform/async_mutex.h).
//
// The handlers are coroutines on the HTTP server's I/O threads. Each awaits
// its store calls (storage/await.h) through OnWorkers (storage/workers.h),
// which carries a call that may wait to the worker pool; the others
// complete in the call or from the store's own threads. A call that finds
// no worker answers the request 503 as the server's own refusal.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/awaitable.h"
#include "http/http.h"
#include "platform/async_mutex.h"
#include "platform/error.h"
#include "platform/failure_log.h"
#include "platform/metrics.h"
#include "platform/workers.h"
#include "router/router.h"
#include "server/routes.h"
#include "storage/db.h"

namespace server {

class Server {
 public:
  // A service over an open store: runs the start-up pass over the namespace
  // "access" and makes an empty router. Routes are added by Routes(). Of
  // the settings it reads the store's kind and address (named when the
  // store misses its start-up deadline) and the access header.
  // countResults: how each authorization and registration ended is counted
  // for the metrics (metrics::AuthorizeDone, RegistrationDone). workers: the
  // pool that the store's calls that may wait go to (null: every call is
  // made on the handler's thread).
  explicit Server(std::unique_ptr<storage::DB> store, const config::Settings& settings = config::Settings(),
                  bool countResults = false, std::shared_ptr<platform::WorkerPool> workers = nullptr);

  // Registers the routes of the route table (routes.h) in its order, each
  // under its number; stops at the first error and returns it.
  platform::Error Routes();

  // The service's handler (http::AsyncHandler): the route the router
  // chooses, or the 404 reply.
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The body policy: whether the handler of a request (by method and
  // decoded path, as the router will choose it) reads its form; the bodies
  // of all other requests are dropped as they arrive.
  bool ReadsForm(std::string_view method, std::string_view path) const;
  // The metrics' route labels, by route number.
  static std::array<std::string_view, kRouteCount> RouteLabels();

  // The service's handlers, as the route table takes them.
  struct Handlers;

  // The store, for callers off the event loops (start-up, the management
  // port, tests): its blocking forms are the store's own.
  storage::DB& store() { return *store_; }

 private:
  using Task = boost::asio::awaitable<void>;
  Task usersRegister(http::ResponseWriter& w, http::Request& r);
  Task usersSubmit(http::ResponseWriter& w, http::Request& r);
  Task authorize(http::ResponseWriter& w, http::Request& r);
  static Task notFound(http::ResponseWriter& w, http::Request& r);

  // The first authorization of user, whose access record was missing: under
  // the lock of the record, reads it again and, still missing, creates it
  // (and its token record), then reads it. ok is false when it could not be
  // read (readErr: why); err is set when creating the records failed.
  struct Access {
    bool ok = false;
    platform::Error err;
    platform::Error readErr;
  };
  boost::asio::awaitable<Access> firstAccess(const std::string& user, std::string* access);
  boost::asio::awaitable<platform::Error> genAuth(const std::string& user);

  platform::AsyncMutex& stripe(std::string_view key);

  router::Router router_;
  std::unique_ptr<storage::DB> store_;
  // The name of a response header that 200 answers of the authorization
  // route carry the access value in (Settings::accessHeader); empty: none.
  const std::string accessHeader_;
  std::array<platform::AsyncMutex, 64> userLocks_;
  // The store failures that answers hide (a 403 from a failed lookup, every
  // 500), logged at most once per 10 s per kind.
  platform::FailureLog storeFailures_;
  const bool countResults_;
  void counted(platform::metrics::AuthorizeResult r) const {
    if (countResults_) platform::metrics::AuthorizeDone(r);
  }
  void counted(platform::metrics::RegistrationResult r) const {
    if (countResults_) platform::metrics::RegistrationDone(r);
  }
};

struct Server::Handlers {
  using Handler = boost::asio::awaitable<void> (Server::*)(http::ResponseWriter&, http::Request&);
  static constexpr Handler authorize = &Server::authorize;
  static constexpr Handler usersRegister = &Server::usersRegister;
  static constexpr Handler usersSubmit = &Server::usersSubmit;
};

// Makes the service from the settings (Store, StoreAddr, StoreUser,
// StorePass, accessHeader), its calls that may wait going to workers. A
// store that cannot be made ends the process: the error's text on standard
// error, exit status 2. With meterStore, every store call is counted for
// the metrics (storage::Metered).
std::unique_ptr<Server> New(const config::Settings& settings, bool meterStore,
                            std::shared_ptr<platform::WorkerPool> workers);

}  // namespace server
