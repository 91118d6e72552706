// The service's HTTP handler: maps the request path to a route's handler
// through a route tree (see tree.h for the matching rules) and hands the
// segments that wildcards matched, and the route's number, to that handler
// in the request (Request::wildcards, Request::route), where Params reads
// the segments.
//
// Routes are added while the service is assembled; once requests are served
// the router is only read, so ServeHTTP may run on any number of threads at
// once without a lock.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/http.h"
#include "platform/error.h"
#include "router/tree.h"

namespace router {

// A request header whose values Params reads ahead of the recorded wildcard
// values, one value per header value. The name is already canonical, so a
// client header of the same name in any letter case lands in it: a request
// that brings its own gives the handler more values than its route has
// wildcards, which Params refuses ("missing params").
inline constexpr std::string_view WildcardHeader = "__wildcard_value__";

class Router {
 public:
  Router();
  Router(Router&&) noexcept = default;
  Router& operator=(Router&&) noexcept = default;

  // Adds a route, with the caller's number for it (routeId, handed back in
  // Request::route and by RouteOf); "occupied path" when the pattern's end
  // already has one. Patterns are cleaned like paths: "users/register",
  // "/users/register" and "users//register/" name the same route.
  platform::Error Add(std::string_view pattern, http::Handler handler, int routeId = -1);

  // Chooses the route of r.path (the decoded path, without the query): sets
  // r.wildcards to the wildcard values and r.route to the route's number,
  // and gives the route's handler; null when no route matches (r.route is
  // then -1). For a caller that runs handlers of its own by route number.
  const http::Handler* Route(http::Request& r) const;

  // Runs the handler of r.path (the decoded path, without the query) after
  // setting r.wildcards to the wildcard values and r.route to the route's
  // number; answers the 404 reply when no route matches (r.route is then
  // -1).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // The number of the route that path reaches, as ServeHTTP would choose
  // it; -1 when none does.
  int RouteOf(std::string_view path) const;

  std::unique_ptr<tree> t;  // the root
};

// A router with an empty route tree.
Router New();

// Whether a route's wildcard hands its handler the segment s as exactly s:
// s is one segment that path cleaning leaves as it is (not empty, no "/",
// not "." or ".."), and not Wildcard itself, which a request path reaches
// as the exact child named by it, so no value is recorded. Any other s,
// sent as a path segment (percent-escaped or not), reaches another path, or
// another value, or none.
bool Addressable(std::string_view s);

// Copies the values of r's header WildcardHeader (under exactly that name),
// then r.wildcards, into the variables of toSet, position by position. Errors: "missing params" when
// toSet and the values differ in number (nothing is set); "empty params" for
// an empty value and "cannot set nil param" for a null variable, at the first
// position that has one (the positions before it are already set).
// The request is not changed.
platform::Error Params(const http::Request& r, std::span<std::string* const> toSet);
inline platform::Error Params(const http::Request& r, std::initializer_list<std::string*> toSet) {
  return Params(r, std::span<std::string* const>(toSet.begin(), toSet.size()));
}

}  // namespace router
