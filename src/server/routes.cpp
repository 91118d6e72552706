#include "server/server.h"

namespace server {

static_assert(kRoutes<Server::Handlers>[kAuthorize].pattern.substr(std::string_view("authorize/").size()) ==
                  router::Wildcard,
              "the authorization route's one segment is the router's wildcard");

platform::Error Server::Routes() {
  // The router chooses the route and records its number; ServeHTTP runs
  // the table's handler of that number. The router's own handler of each
  // route is never run.
  for (int i = 0; i < kRouteCount; ++i) {
    if (platform::Error err = router_.Add(kRoutes<Handlers>[i].pattern, [](http::ResponseWriter&, http::Request&) {}, i))
      return err;
  }
  return platform::Error();
}

boost::asio::awaitable<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Not a coroutine itself: the route's handler is the one frame.
  if (!router_.Route(r) || r.route < 0 || r.route >= kRouteCount) return notFound(w, r);
  return (this->*kRoutes<Handlers>[r.route].handler)(w, r);
}

Server::Task Server::notFound(http::ResponseWriter& w, http::Request& r) {
  http::NotFound(w, r);
  co_return;
}

bool Server::ReadsForm(std::string_view method, std::string_view path) const {
  if (method != "POST") return false;
  const int route = router_.RouteOf(path);
  // The range test comes first, so a number such as -1 never indexes the table.
  return route >= 0 && route < kRouteCount && kRoutes<Handlers>[route].readsForm;
}

std::array<std::string_view, kRouteCount> Server::RouteLabels() {
  std::array<std::string_view, kRouteCount> labels;
  for (int i = 0; i < kRouteCount; ++i) labels[static_cast<size_t>(i)] = kRoutes<Handlers>[i].label;
  return labels;
}

}  // namespace server
