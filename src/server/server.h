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
// one first authorization per user and process write records at a time.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/http.h"
#include "platform/error.h"
#include "platform/failure_log.h"
#include "platform/metrics.h"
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
  // for the metrics (metrics::AuthorizeDone, RegistrationDone).
  explicit Server(std::unique_ptr<storage::DB> store, const config::Settings& settings = config::Settings(),
                  bool countResults = false);

  // Registers the routes of the route table (routes.h) in its order, each
  // under its number; stops at the first error and returns it.
  platform::Error Routes();

  platform::Error Add(std::string_view pattern, http::Handler handler, int routeId = -1);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The body policy: whether the handler of a request (by method and
  // decoded path, as the router will choose it) reads its form; the bodies
  // of all other requests are dropped as they arrive.
  bool ReadsForm(std::string_view method, std::string_view path) const;
  // The metrics' route labels, by route number.
  static std::array<std::string_view, kRouteCount> RouteLabels();

  // The service's handlers, as the route table takes them.
  struct Handlers;

  storage::DB& store() { return *store_; }

 private:
  void usersRegister(http::ResponseWriter& w, http::Request& r);
  void usersSubmit(http::ResponseWriter& w, http::Request& r);
  void authorize(http::ResponseWriter& w, http::Request& r);

  // The authorization and registration of a store whose asynchronous calls
  // never wait (DB::AsyncNeverWaits), on an I/O thread: the handler answers
  // later (Response::Defer), from the store's completions. The same answers
  // as the blocking handlers; the first authorization of a user, which
  // writes records under a lock, goes to a worker and runs there from the
  // start (Resume::RunOnWorker).
  struct AuthorizeCall;
  struct SubmitCall;
  // Ends such a call: the call object goes, then the server writes the
  // answer it left in the response, or (rerun) runs the request again on a
  // worker.
  template <class Call>
  static void endCall(Call* c, bool rerun = false) {
    http::Resume r = std::move(c->resume);
    delete c;
    if (rerun)
      r.RunOnWorker();
    else
      r.Done();
  }
  void authorizeAsync(http::ResponseWriter& w, std::string id);
  void submitAsync(http::ResponseWriter& w, std::string username, std::string user);

  platform::Error genUser(const std::string& id);
  platform::Error getUser(std::string_view id, std::string* user);
  // Reads the access value of user, creating it (and its token record) when
  // it is missing. ok is false when it could not be read (readErr: why);
  // err is set when creating the records failed.
  struct Access {
    bool ok = false;
    platform::Error err;
    platform::Error readErr;
  };
  Access getAccess(const std::string& user, std::string* access);
  platform::Error genAuth(const std::string& user);

  std::mutex& stripe(std::array<std::mutex, 64>& set, std::string_view key);

  router::Router router_;
  std::unique_ptr<storage::DB> store_;
  // The name of a response header that 200 answers of the authorization
  // route carry the access value in (Settings::accessHeader); empty: none.
  const std::string accessHeader_;
  std::array<std::mutex, 64> userLocks_;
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
  using Handler = void (Server::*)(http::ResponseWriter&, http::Request&);
  static constexpr Handler authorize = &Server::authorize;
  static constexpr Handler usersRegister = &Server::usersRegister;
  static constexpr Handler usersSubmit = &Server::usersSubmit;
};

// Makes the service from the settings (Store, StoreAddr, StoreUser,
// StorePass, accessHeader). A store that cannot be made ends the process:
// the error's text on standard error, exit status 2. With meterStore, every
// store call is counted for the metrics (storage::Metered).
std::unique_ptr<Server> New(const config::Settings& settings, bool meterStore = false);

}  // namespace server
