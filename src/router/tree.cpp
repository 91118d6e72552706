#include "router/tree.h"

#include <utility>

#include "platform/path.h"
#include "router/router.h"

namespace router {

namespace {

// The child name that matches one segment and accepts the rest of the path.
constexpr std::string_view doubledWildcard = "{}{}";
static_assert(doubledWildcard.substr(0, 2) == Wildcard && doubledWildcard.substr(2) == Wildcard);

// Splits a clean path (it begins with "/") into its first segment and the
// rest, which begins with "/".
std::pair<std::string_view, std::string_view> split(std::string_view clean) {
  size_t slash = clean.find('/', 1);
  if (slash == std::string_view::npos) return {clean.substr(1), "/"};
  return {clean.substr(1, slash - 1), clean.substr(slash)};
}

// Whether a path that begins with "/" is already clean: no empty, "." or
// ".." segment and no trailing "/". Most request paths are, and copying them
// is cheaper than cleaning.
bool isClean(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // p[i] begins a segment: look at it.
    size_t j = i + 1;
    if (j < p.size() && p[j] == '/') return false;
    if (j < p.size() && p[j] == '.') {
      if (j + 1 == p.size() || p[j + 1] == '/') return false;
      if (p[j + 1] == '.' && (j + 2 == p.size() || p[j + 2] == '/')) return false;
    }
  }
  return true;
}

// Cleans "/" + p into out, using scratch when p does not begin with "/".
// (A leading "/" on p adds nothing: runs of slashes become one.)
void cleanRooted(std::string_view p, std::string* out, std::string* scratch) {
  if (!p.empty() && p[0] == '/') {
    if (isClean(p)) {
      out->assign(p);
      return;
    }
    platform::CleanInto(p, out);
    return;
  }
  scratch->assign("/");
  scratch->append(p);
  platform::CleanInto(*scratch, out);
}

const tree* child(const tree* t, std::string_view name) {
  auto it = t->next.find(name);
  return it == t->next.end() ? nullptr : it->second.get();
}

}  // namespace

pathSegment nextPathSegment(std::string_view p) {
  std::string clean, scratch;
  cleanRooted(p, &clean, &scratch);
  auto [key, following] = split(clean);
  return {std::string(key), std::string(following)};
}

bool Addressable(std::string_view s) {
  if (s.empty() || s == Wildcard) return false;
  std::string clean, scratch;
  cleanRooted(s, &clean, &scratch);
  auto [key, following] = split(clean);
  return key == s && following == "/";
}

std::unique_ptr<tree> newTree() { return std::make_unique<tree>(); }

platform::Error tree::Insert(std::string_view pattern, http::Handler h, int routeId) {
  tree* t = this;
  // Every "following" is clean, so after the first split the rest of the
  // pattern only needs splitting.
  std::string clean, scratch;
  if (pattern != "/") {
    cleanRooted(pattern, &clean, &scratch);
    std::string_view rest = clean;
    do {
      auto [key, following] = split(rest);
      auto it = t->next.find(key);
      if (it == t->next.end()) it = t->next.emplace(std::string(key), newTree()).first;
      t = it->second.get();
      rest = following;
    } while (rest != "/");
  }
  if (t->handler) {
    static const platform::Error occupied = platform::Error::New("occupied path");
    return occupied;
  }
  t->handler = std::move(h);
  t->route = routeId;
  return {};
}

// The node whose handler serves a path that ends at this node: this one,
// else a doubled-wildcard child (which then records nothing).
const tree* tree::usedUp() const {
  if (handler) return this;
  const tree* rest = child(this, doubledWildcard);
  if (rest && rest->handler) return rest;
  return nullptr;
}

bool match::found(const tree* t) {
  handler = t ? &t->handler : nullptr;
  route = t ? t->route : -1;
  return t != nullptr;
}

bool tree::find(std::string_view path, match* m) const {
  m->handler = nullptr;
  m->route = -1;
  m->values.clear();
  if (path.empty() || path == "/") return m->found(usedUp());
  cleanRooted(path, &m->path, &m->scratch);
  // The first split always happens, even when the path cleans to "/"; the
  // rest of the walk splits what is already clean.
  const tree* t = this;
  std::string_view rest = m->path;
  do {
    auto [key, following] = split(rest);
    // The first child that exists decides; a dead end below it is final.
    if (const tree* c = child(t, key)) {
      t = c;
    } else if (const tree* c = child(t, Wildcard)) {
      m->values.push_back(key);
      t = c;
    } else if (const tree* c = child(t, doubledWildcard)) {
      if (!c->handler) return false;
      m->values.push_back(key);
      return m->found(c);
    } else {
      return false;
    }
    rest = following;
  } while (rest != "/");
  return m->found(t->usedUp());
}

http::Handler tree::Lookup(std::string_view path) const {
  match m;
  if (!find(path, &m)) return {};
  if (m.values.empty()) return *m.handler;
  // One wrapper for all recorded segments: it appends them in path order,
  // as wrappers nested from the root outwards would.
  std::vector<std::string> values(m.values.begin(), m.values.end());
  return [values = std::move(values), h = *m.handler](http::ResponseWriter& w, http::Request& r) {
    r.wildcards.insert(r.wildcards.end(), values.begin(), values.end());
    h(w, r);
  };
}

}  // namespace router
