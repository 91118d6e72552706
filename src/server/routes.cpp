#include "server/server.h"

namespace server {

platform::Error Server::Routes() {
  struct Route {
    std::string path;
    http::Handler handler;
  };
  const Route routes[] = {
      {"authorize/" + wildcard, [this](http::ResponseWriter& w, http::Request& r) { authorize(w, r); }},
      {"users/register", [this](http::ResponseWriter& w, http::Request& r) { usersRegister(w, r); }},
      {"users/submit", [this](http::ResponseWriter& w, http::Request& r) { usersSubmit(w, r); }},
  };
  for (const Route& route : routes) {
    if (platform::Error err = Add(route.path, route.handler)) return err;
  }
  return platform::Error();
}

}  // namespace server
