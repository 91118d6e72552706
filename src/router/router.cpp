#include "router/router.h"

namespace router {

Router::Router() : t(newTree()) {}

Router New() { return Router(); }

platform::Error Router::Add(std::string_view pattern, http::Handler handler) {
  return t->Insert(pattern, std::move(handler));
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // One match per thread, reused so that the lookup allocates nothing once
  // its buffers have grown. It is finished with before the handler runs, so
  // a handler may itself serve through a router.
  thread_local match m;
  if (!t->find(r.path, &m)) {
    http::NotFound(w, r);
    return;
  }
  for (std::string_view v : m.values) r.header.Add(WildcardHeader, v);
  const http::Handler& h = *m.handler;
  h(w, r);
}

platform::Error Params(const http::Request& r, std::span<std::string* const> toSet) {
  static const platform::Error missing = platform::Error::New("missing params");
  static const platform::Error empty = platform::Error::New("empty params");
  static const platform::Error nilParam = platform::Error::New("cannot set nil param");
  const size_t n = r.header.CountExact(WildcardHeader);
  if (n != toSet.size()) return missing;
  for (size_t i = 0; i < n; ++i) {
    std::string_view v = r.header.ValueExact(WildcardHeader, i);
    if (v.empty()) return empty;
    if (toSet[i] == nullptr) return nilParam;
    toSet[i]->assign(v);
  }
  return {};
}

}  // namespace router
