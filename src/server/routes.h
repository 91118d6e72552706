// The service's route table: one entry per route, with its pattern, its
// handler, whether its handler reads a form, and its label in the metrics.
// Routing (Server::Routes), the body policy (Server::ReadsForm), the
// metrics' route labels, the registration form's action and the router's
// fuzz target all read it, so a route is written down once.
//
// The table is a template over the handlers, so that code without the
// service (the fuzz target) can route with handlers of its own: H names a
// type with a member type Handler and the static members authorize,
// usersRegister and usersSubmit of that type.
#pragma once

#include <string_view>

namespace server {

template <class Handler>
struct Route {
  std::string_view pattern;  // as the router takes it; no leading "/"
  Handler handler;
  bool readsForm;            // only a POST then reads it; others drop their body
  std::string_view label;    // the metrics' route label
};

// A route's number is its place in the table.
enum RouteNumber : int { kAuthorize, kRegister, kSubmit, kRouteCount };

// "authorize/" followed by the router's wildcard ("{}", router::Wildcard).
template <class H>
inline constexpr Route<typename H::Handler> kRoutes[kRouteCount] = {
    {"authorize/{}", H::authorize, false, "authorize"},
    {"users/register", H::usersRegister, false, "register"},
    {"users/submit", H::usersSubmit, true, "submit"},
};

}  // namespace server
