#include <mutex>

#include "platform/scratch.h"
#include "platform/uuid.h"
#include "server/server.h"

namespace server {

namespace {

using Result = platform::metrics::AuthorizeResult;

// The texts authorize reads, each in a buffer of the calling thread.
struct IdBuffer;
struct UserBuffer;
struct AccessBuffer;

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

void Server::authorize(http::ResponseWriter& w, http::Request& r) {
  // This is the service's hot path: the texts it reads live in buffers of
  // the calling thread, reused from one request to the next, so a request
  // needs no heap allocation of its own.
  platform::ScratchString<IdBuffer> id;
  platform::ScratchString<UserBuffer> user;
  platform::ScratchString<AccessBuffer> access;
  if (platform::Error err = router::Params(r, {id.get()}); err) {
    counted(Result::NoUser);
    http::Error(w, "no user", 403);
    return;
  }
  if (w.CanDefer() && store_->AsyncNeverWaits()) {
    authorizeAsync(w, *id);
    return;
  }
  // Any failure of the lookup, a missing record or another, refuses. A
  // call that would block answers nothing: the request runs again on a
  // worker (platform/inline.h); the first write is the first such call.
  if (platform::Error err = getUser(*id, user.get()); err) {
    if (err == storage::ErrWouldBlock) return;
    if (err != storage::ErrNotFound) storeFailures_.Report(kUserUnread, err.message());
    counted(Result::UnknownUser);
    http::Error(w, "unknown user", 403);
    return;
  }
  Access a = getAccess(*user, access.get());
  if (a.err == storage::ErrWouldBlock) return;
  if (a.err) {
    storeFailures_.Report(kAccessUnwritten, a.err.message());
    counted(Result::InternalError);
    http::Error(w, "internal server error", 500);
    return;
  }
  if (!a.ok) {
    storeFailures_.Report(kAccessUnread, a.readErr.message());
    counted(Result::NoOAuth);
    http::Error(w, "no oauth for user", 403);
    return;
  }
  // Opt-in copy of the access value for a proxy that reads answer headers
  // (auth_request); only this one success answer carries it. A stored value
  // with control bytes (not one this service wrote) would break the answer's
  // head, so it goes in the body only.
  if (!accessHeader_.empty() && fitsHeader(*access)) w.header().Set(accessHeader_, *access);
  counted(Result::Granted);
  w.Write(*access);
}

// One authorization answered from the store's completions: the two reads
// of authorize, each started by the completion of the one before. It owns
// the texts read and ends, with the answer, in resume.
struct Server::AuthorizeCall {
  Server* service;
  http::ResponseWriter* w;
  http::Resume resume;
  std::string id, user, access;

  static void gotUser(AuthorizeCall* c, platform::Error err) {
    if (err) {
      if (err != storage::ErrNotFound) c->service->storeFailures_.Report(kUserUnread, err.message());
      c->service->counted(Result::UnknownUser);
      http::Error(*c->w, "unknown user", 403);
      endCall(c);
      return;
    }
    c->service->store_->GetAsync("access", {c->user}, &c->access,
                                 [c](platform::Error e) { gotAccess(c, std::move(e)); });
  }
  static void gotAccess(AuthorizeCall* c, platform::Error err) {
    if (err == storage::ErrNotFound) {
      // The first authorization of this user writes its records, under a
      // lock of this process: a worker does that, from the start.
      endCall(c, true);
      return;
    }
    if (err) {
      c->service->storeFailures_.Report(kAccessUnread, err.message());
      c->service->counted(Result::NoOAuth);
      http::Error(*c->w, "no oauth for user", 403);
    } else {
      c->service->counted(Result::Granted);
      if (!c->service->accessHeader_.empty() && fitsHeader(c->access))
        c->w->header().Set(c->service->accessHeader_, c->access);
      c->w->Write(c->access);
    }
    endCall(c);
  }
};

void Server::authorizeAsync(http::ResponseWriter& w, std::string id) {
  auto* c = new AuthorizeCall{this, &w, w.Defer(), std::move(id), {}, {}};
  store_->GetAsync("users", {c->id}, &c->user, [c](platform::Error err) { AuthorizeCall::gotUser(c, std::move(err)); });
}

Server::Access Server::getAccess(const std::string& user, std::string* access) {
  platform::Error err = store_->Get("access", {user}, access);
  if (err == storage::ErrWouldBlock) return Access{false, err, {}};
  if (err == storage::ErrNotFound) {
    // The lock below is held across writes: an inline run that may have to
    // wait for it goes to a worker first.
    if (store_->MayBlock() && platform::DeferInline()) return Access{false, storage::ErrWouldBlock, {}};
    // Overlapping first authorizations of one user in this process wait
    // here for each other and find the record the first one made, so one
    // process writes one token record. Between processes the access
    // record's Create decides (genAuth).
    std::lock_guard lock(stripe(userLocks_, store_->RecordKey("access", {user})));
    err = store_->Get("access", {user}, access);
    if (err == storage::ErrNotFound) {
      if (platform::Error genErr = genAuth(user)) return Access{false, genErr, {}};
      err = store_->Get("access", {user}, access);
    }
  }
  // A record still missing after it was created is a failure of the store
  // too.
  return Access{!err, platform::Error(), err};
}

platform::Error Server::genAuth(const std::string& user) {
  // Both values are made before anything is written, so a failing random
  // source leaves the store untouched. The token record goes first: an
  // access value is never handed out, by this process or another, before
  // its token record exists. The access record is then created only where
  // none is: when another process got there first (ErrExists), its value
  // stands, the caller reads and hands out that one, and the token record
  // written here for the value that lost stays behind, unread.
  std::string access = platform::NewUUID();
  std::string token = platform::NewUUID();
  if (platform::Error err = store_->Set("token", token, {access})) return err;
  platform::Error err = store_->Create("access", access, {user});
  if (err == storage::ErrExists) return platform::Error();
  return err;
}

}  // namespace server
