/*
 * Ties the route table to this server's member functions. Routes registers each entry under its
 * table index, and ReadsForm uses the index a lookup hands back to find the entry again.
 */
#include "server/server.h"

namespace server {

static_assert(kRoutes<Server::Handlers>[kAuthorize].pattern.substr(std::string_view("authorize/").size()) ==
                  router::Wildcard,
              "the authorization route's one segment is the router's wildcard");

platform::Error Server::Routes() {
  // The first refused pattern ends the loop; entries before it stay registered.
  for (int i = 0; i < kRouteCount; ++i) {
    const Route<Handlers::Handler>& route = kRoutes<Handlers>[i];
    const Handlers::Handler h = route.handler;
    if (platform::Error err = Add(route.pattern, [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); }, i))
      return err;
  }
  return platform::Error();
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
