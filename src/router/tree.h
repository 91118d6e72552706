// The route tree: a node per path segment, handlers on the nodes where
// patterns end.
//
// Patterns and request paths are cleaned lexically and split into segments.
// Two child names have a meaning at lookup time: Wildcard ("{}") matches any
// one segment, and the doubled wildcard ("{}{}") matches any one segment and
// accepts whatever follows it. Every segment that a wildcard matched is
// recorded in the request, in path order, so the handler can read it back
// (see Params).
//
// A tree grows only through Insert, before requests are served; afterwards it
// is only read, and any number of threads may look paths up at once without
// a lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "platform/error.h"

namespace router {

// The child name that matches any one segment.
inline constexpr std::string_view Wildcard = "{}";

// The key and the rest of a path, as nextPathSegment splits it.
struct pathSegment {
  std::string key;        // the first segment ("" for the root)
  std::string following;  // the rest, beginning with "/" and already clean
};

// Splits the cleaned form of "/" + p into its first segment and the rest:
//   "authorize/{}"     -> "authorize", "/{}"
//   "/authorize//bob/" -> "authorize", "/bob"
//   "/a/../b"          -> "b", "/"
//   "/" and ""         -> "", "/"
pathSegment nextPathSegment(std::string_view p);

class tree;

// What a lookup found: the handler (null when nothing matched), its route's
// number (as given to Insert; -1 for none) and the segments that wildcards
// matched on the way, nearest the root first.
// The segments are views into path, the cleaned request path; they stay valid
// until the match is used for the next lookup. A match is meant to be reused
// so that its buffers keep their capacity.
struct match {
  const http::Handler* handler = nullptr;
  int route = -1;
  std::string path;
  std::vector<std::string_view> values;
  std::string scratch;  // "/" + the path, when the path does not begin with "/"

  // Takes the handler and route of t (none: nothing found); true when found.
  bool found(const tree* t);
};

class tree {
 public:
  tree() = default;
  tree(const tree&) = delete;
  tree& operator=(const tree&) = delete;

  // Sets handler, and the route's number routeId (a caller's own; lookups
  // hand it back), on the node where pattern ends, creating the nodes on
  // the way. Gives the error "occupied path", and changes nothing, when that
  // node already has a handler.
  platform::Error Insert(std::string_view pattern, http::Handler handler, int routeId = -1);

  // The handler for path, or an empty handler when nothing matches. When
  // wildcards matched segments of path, the handler given records those
  // segments in the request's wildcards (after the values already there)
  // and then calls the route's handler.
  http::Handler Lookup(std::string_view path) const;

  // The lookup without building a handler: fills m and tells whether a
  // handler was found. Allocates nothing once m's buffers have grown.
  bool find(std::string_view path, match* m) const;

  // Children by segment text, compared exactly. Wildcard names are stored
  // like any other segment.
  std::map<std::string, std::unique_ptr<tree>, std::less<>> next;
  // The handler of the path that ends here; empty for none.
  http::Handler handler;
  int route = -1;  // its number, as given to Insert

 private:
  const tree* usedUp() const;
};

// A node with no children and no handler.
std::unique_ptr<tree> newTree();

}  // namespace router
