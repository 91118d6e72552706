#include "router/router.h"

namespace router {

Router::Router() : t(newTree()) {}

Router New() { return Router(); }

platform::Error Router::Add(std::string_view pattern, http::Handler handler, int routeId) {
  return t->Insert(pattern, std::move(handler), routeId);
}

namespace {
// One match per thread, reused so that a lookup allocates nothing once its
// buffers have grown. Each use is finished with before a handler runs, so
// a handler may itself serve through a router.
match& threadMatch() {
  thread_local match m;
  return m;
}
}  // namespace

int Router::RouteOf(std::string_view path) const {
  match& m = threadMatch();
  return t->find(path, &m) ? m.route : -1;
}

const http::Handler* Router::Route(http::Request& r) const {
  match& m = threadMatch();
  r.wildcards.clear();
  if (!t->find(r.path, &m)) {
    r.route = -1;
    return nullptr;
  }
  r.route = m.route;
  r.wildcards.assign(m.values.begin(), m.values.end());
  return m.handler;
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  const http::Handler* h = Route(r);
  if (!h) return http::NotFound(w, r);
  (*h)(w, r);
}

platform::Error Params(const http::Request& r, std::span<std::string* const> toSet) {
  static const platform::Error missing = platform::Error::New("missing params");
  static const platform::Error empty = platform::Error::New("empty params");
  static const platform::Error nilParam = platform::Error::New("cannot set nil param");
  const size_t sent = r.header.CountExact(WildcardHeader);
  const size_t n = sent + r.wildcards.size();
  if (n != toSet.size()) return missing;
  for (size_t i = 0; i < n; ++i) {
    std::string_view v = i < sent ? r.header.ValueExact(WildcardHeader, i) : r.wildcards[i - sent];
    if (v.empty()) return empty;
    if (toSet[i] == nullptr) return nilParam;
    toSet[i]->assign(v);
  }
  return {};
}

}  // namespace router
