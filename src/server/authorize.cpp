#include "platform/uuid.h"
#include "server/server.h"
#include "storage/await.h"

namespace server {

namespace {

using Result = platform::metrics::AuthorizeResult;

// The kinds of store failure an authorization answer hides (FailureLog).
constexpr std::string_view kUserUnread =
    "authorization: the user record could not be read, answered 403 \"unknown user\"";
constexpr std::string_view kAccessUnread =
    "authorization: the access record could not be read, answered 403 \"no oauth for user\"";
constexpr std::string_view kAccessUnwritten =
    "authorization: the access and token records could not be written, answered 500";

bool fitsHeader(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

Server::Task Server::authorize(http::ResponseWriter& w, http::Request& r) {
  // This is the service's hot path: the texts it reads live in the
  // request's own texts, reused from one request to the next, so a request
  // needs no heap allocation of its own.
  std::string& id = r.texts[0];
  std::string& user = r.texts[1];
  std::string& access = r.texts[2];
  if (platform::Error err = router::Params(r, {&id}); err) {
    counted(Result::NoUser);
    http::Error(w, "no user", 403);
    co_return;
  }
  // Any failure of the lookup, a missing record or another, refuses. What
  // follows up to the next read touches only the request and the response,
  // so it goes on where the lookup completes (a network kind's thread),
  // sparing that a trip back to the connection's.
  storage::Error err;
  co_await storage::Get(*store_, "users", id, &user, &err, storage::Onward::kWhereItCompletes);
  if (err == storage::ErrNoWorker) {
    http::Unavailable(w);
    co_return;
  }
  if (err) {
    if (err != storage::ErrNotFound) storeFailures_.Report(kUserUnread, err.message());
    counted(Result::UnknownUser);
    http::Error(w, "unknown user", 403);
    co_return;
  }
  co_await storage::Get(*store_, "access", user, &access, &err);
  Access a{!err, platform::Error(), err};
  if (err == storage::ErrNotFound) {
    a = co_await firstAccess(user, &access);
  }
  if (a.err == storage::ErrNoWorker || a.readErr == storage::ErrNoWorker) {
    http::Unavailable(w);
    co_return;
  }
  if (a.err) {
    storeFailures_.Report(kAccessUnwritten, a.err.message());
    counted(Result::InternalError);
    http::Error(w, "internal server error", 500);
    co_return;
  }
  if (!a.ok) {
    storeFailures_.Report(kAccessUnread, a.readErr.message());
    counted(Result::NoOAuth);
    http::Error(w, "no oauth for user", 403);
    co_return;
  }
  // Opt-in copy of the access value for a proxy that reads answer headers
  // (auth_request); only this one success answer carries it. A stored value
  // with control bytes (not one this service wrote) would break the answer's
  // head, so it goes in the body only.
  if (!accessHeader_.empty() && fitsHeader(access)) w.header().Set(accessHeader_, access);
  counted(Result::Granted);
  w.Write(access);
}

boost::asio::awaitable<Server::Access> Server::firstAccess(const std::string& user, std::string* access) {
  // Overlapping first authorizations of one user in this process wait here
  // for each other, holding no thread, and find the record the first one
  // made, so one process writes one token record. Between processes the
  // access record's Create decides (genAuth).
  platform::AsyncMutex& mu = stripe(store_->RecordKey("access", {user}));
  storage::Error err;
  co_await storage::Lock(mu, &err);
  struct Held {
    platform::AsyncMutex& mu;
    ~Held() { mu.Unlock(); }
  } held{mu};
  co_await storage::Get(*store_, "access", user, access, &err);
  if (err == storage::ErrNotFound) {
    platform::Error genErr = co_await genAuth(user);
    if (genErr) co_return Access{false, genErr, {}};
    co_await storage::Get(*store_, "access", user, access, &err);
  }
  // A record still missing after it was created is a failure of the store
  // too.
  co_return Access{!err, platform::Error(), err};
}

boost::asio::awaitable<platform::Error> Server::genAuth(const std::string& user) {
  // Both values are made before anything is written, so a failing random
  // source leaves the store untouched. The token record goes first: an
  // access value is never handed out, by this process or another, before
  // its token record exists. The access record is then created only where
  // none is: when another process got there first (ErrExists), its value
  // stands, the caller reads and hands out that one, and the token record
  // written here for the value that lost stays behind, unread.
  const std::string access = platform::NewUUID();
  const std::string token = platform::NewUUID();
  storage::Error err;
  co_await storage::Set(*store_, "token", token, access, &err);
  if (err) co_return err;
  co_await storage::Create(*store_, "access", access, user, &err);
  if (err == storage::ErrExists) co_return platform::Error();
  co_return err;
}

}  // namespace server
