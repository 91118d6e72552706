#include "platform/scratch.h"
#include "platform/uuid.h"
#include "server/server.h"

namespace server {

namespace {

using Result = platform::metrics::RegistrationResult;
// The registration page, 244 characters, and the newline written after it.
// The form posts to the registration route of the route table.
const std::string& registerPage() {
  static const std::string page =
      "\n"
      "      <html>\n"
      "         <body>\n"
      "            <form method=\"post\" action=\"/" +
      std::string(kRoutes<Server::Handlers>[kSubmit].pattern) +
      "\">\n"
      "               <input type=\"text\" name=\"username\"></input>\n"
      "               <input type=\"submit\"></input>\n"
      "            </form>\n"
      "         </body>\n"
      "      </html>\n"
      "   \n";
  return page;
}

// A name is registered only where /authorize/<name> can reach it as
// exactly itself: the router cleans the path, so "./al4" or "al4/" would
// be authorized as al4, and ".", ".." or "a/b" never at all. The empty
// name is the one exception, registrable as it always was.
bool registrable(std::string_view name) { return name.empty() || router::Addressable(name); }

// The kinds of store failure a registration answer hides (FailureLog).
constexpr std::string_view kNameUnread = "registration: the user record could not be read, answered 500";
constexpr std::string_view kUserUnwritten = "registration: the user record could not be written, answered 500";
}  // namespace

void Server::usersRegister(http::ResponseWriter& w, http::Request&) { w.Write(registerPage()); }

void Server::usersSubmit(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::NotFound(w, r);
    return;
  }
  std::string username = r.FormValue("username");
  if (!registrable(username)) {
    counted(Result::Invalid);
    http::Error(w, "invalid user name", 400);
    return;
  }
  if (w.CanDefer() && store_->AsyncNeverWaits()) {
    // The identifier is made before anything is sent, here where a failing
    // random source abandons the request, not on the store's thread.
    std::string user = platform::NewUUID();
    submitAsync(w, std::move(username), std::move(user));
    return;
  }
  // The identifier found is not used, only whether there is one; a buffer
  // of the thread's own keeps the lookup free of an allocation.
  struct ExistingBuffer;
  platform::ScratchString<ExistingBuffer> existing;
  platform::Error err = getUser(username, existing.get());
  // A call that would block answers nothing: the request runs again on a
  // worker (platform/inline.h); Create is the first write.
  if (err == storage::ErrWouldBlock) return;
  if (!err) {
    counted(Result::Exists);
    http::Error(w, "user already exists", 409);
    return;
  }
  // Only a missing record means the name is free: any other failure of the
  // lookup could hide a registered user, whose identifier must not be
  // replaced.
  if (err != storage::ErrNotFound) {
    storeFailures_.Report(kNameUnread, err.message());
    counted(Result::Error);
    http::Error(w, "internal server error", 500);
    return;
  }
  // The lookup above only spares a taken name the write; the store's
  // Create decides. Of overlapping registrations of one stored record (in
  // this process or in any other on the same store, where the kind's
  // Create is atomic) exactly one gets here without ErrExists.
  err = genUser(username);
  if (err == storage::ErrWouldBlock) return;
  if (err == storage::ErrExists) {
    counted(Result::Exists);
    http::Error(w, "user already exists", 409);
    return;
  }
  if (err) {
    storeFailures_.Report(kUserUnwritten, err.message());
    counted(Result::Error);
    http::Error(w, "internal server error", 500);
    return;
  }
  counted(Result::Created);
}

// One registration answered from the store's completions: the lookup of
// usersSubmit, then its Create, with the same answers.
struct Server::SubmitCall {
  Server* service;
  http::ResponseWriter* w;
  http::Resume resume;
  std::string username, user, existing;

  static void looked(SubmitCall* c, platform::Error err) {
    if (!err) {
      c->service->counted(Result::Exists);
      http::Error(*c->w, "user already exists", 409);
    } else if (err != storage::ErrNotFound) {
      c->service->storeFailures_.Report(kNameUnread, err.message());
      c->service->counted(Result::Error);
      http::Error(*c->w, "internal server error", 500);
    } else {
      c->service->store_->CreateAsync("users", c->user, {c->username},
                                      [c](platform::Error e) { created(c, std::move(e)); });
      return;
    }
    endCall(c);
  }
  static void created(SubmitCall* c, platform::Error err) {
    if (err == storage::ErrExists) {
      c->service->counted(Result::Exists);
      http::Error(*c->w, "user already exists", 409);
    } else if (err) {
      c->service->storeFailures_.Report(kUserUnwritten, err.message());
      c->service->counted(Result::Error);
      http::Error(*c->w, "internal server error", 500);
    } else {
      c->service->counted(Result::Created);
    }
    endCall(c);
  }
};

void Server::submitAsync(http::ResponseWriter& w, std::string username, std::string user) {
  auto* c = new SubmitCall{this, &w, w.Defer(), std::move(username), std::move(user), {}};
  store_->GetAsync("users", {c->username}, &c->existing, [c](platform::Error err) { SubmitCall::looked(c, std::move(err)); });
}

platform::Error Server::genUser(const std::string& id) {
  std::string user = platform::NewUUID();
  return store_->Create("users", user, {id});
}

platform::Error Server::getUser(std::string_view id, std::string* user) { return store_->Get("users", {id}, user); }

}  // namespace server
