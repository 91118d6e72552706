#include "platform/uuid.h"
#include "server/server.h"
#include "storage/await.h"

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

Server::Task Server::usersRegister(http::ResponseWriter& w, http::Request&) {
  w.Write(registerPage());
  co_return;
}

Server::Task Server::usersSubmit(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::NotFound(w, r);
    co_return;
  }
  std::string& username = r.texts[0];
  username = r.FormValue("username");
  if (!registrable(username)) {
    counted(Result::Invalid);
    http::Error(w, "invalid user name", 400);
    co_return;
  }
  // The identifier found is not used, only whether there is one. What
  // follows up to the Create touches only the request and the response, so
  // it goes on where the lookup completes.
  std::string& existing = r.texts[1];
  storage::Error err;
  co_await storage::Get(*store_, "users", username, &existing, &err, storage::Onward::kWhereItCompletes);
  if (err == storage::ErrNoWorker) {
    http::Unavailable(w);
    co_return;
  }
  if (!err) {
    counted(Result::Exists);
    http::Error(w, "user already exists", 409);
    co_return;
  }
  // Only a missing record means the name is free: any other failure of the
  // lookup could hide a registered user, whose identifier must not be
  // replaced.
  if (err != storage::ErrNotFound) {
    storeFailures_.Report(kNameUnread, err.message());
    counted(Result::Error);
    http::Error(w, "internal server error", 500);
    co_return;
  }
  // The lookup above only spares a taken name the write; the store's
  // Create decides. Of overlapping registrations of one stored record (in
  // this process or in any other on the same store, where the kind's
  // Create is atomic) exactly one gets here without ErrExists.
  std::string& user = r.texts[2];
  user = platform::NewUUID();
  co_await storage::Create(*store_, "users", user, username, &err);
  if (err == storage::ErrNoWorker) {
    http::Unavailable(w);
    co_return;
  }
  if (err == storage::ErrExists) {
    counted(Result::Exists);
    http::Error(w, "user already exists", 409);
    co_return;
  }
  if (err) {
    storeFailures_.Report(kUserUnwritten, err.message());
    counted(Result::Error);
    http::Error(w, "internal server error", 500);
    co_return;
  }
  counted(Result::Created);
}

}  // namespace server
