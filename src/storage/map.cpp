/*
 * Keeps records in memory in a hash table of namespaces, each holding a hash table from key to
 * value. Get, Set and List resolve the namespace parts to one name before locking, so that work
 * never holds up other threads. Readers share the lock, while Set takes it alone and creates a
 * namespace's inner table when its first value is stored.
 */
#include "storage/map.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "storage/kinds.h"

namespace storage {

std::unique_ptr<DB> NewMap() { return std::make_unique<Map>(); }

Error Map::Get(std::string_view key, Parts ns, std::string* value) {
  std::string name = resolveNamespace(ns);
  std::shared_lock lock(mu_);
  auto t = tables_.find(std::string_view(name));
  if (t == tables_.end()) return ErrNotFound;
  auto r = t->second.find(key);
  if (r == t->second.end()) return ErrNotFound;
  value->assign(r->second);
  return Error();
}

Error Map::Set(std::string_view key, Value value, Parts ns) {
  std::string name = resolveNamespace(ns);
  std::unique_lock lock(mu_);
  if (!value) {
    auto t = tables_.find(std::string_view(name));
    if (t != tables_.end()) {
      auto r = t->second.find(key);
      // Deleting an absent record succeeds. The inner table stays even when its last record goes,
      // so String still prints the emptied namespace a as [a]:[map[]].
      if (r != t->second.end()) t->second.erase(r);
    }
    return Error();
  }
  auto t = tables_.find(std::string_view(name));
  if (t == tables_.end()) t = tables_.emplace(std::move(name), Inner()).first;
  auto r = t->second.find(key);
  if (r == t->second.end()) {
    t->second.emplace(std::string(key), std::string(*value));
  } else {
    r->second.assign(*value);
  }
  return Error();
}

Error Map::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  std::string name = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  std::shared_lock lock(mu_);
  auto t = tables_.find(std::string_view(name));
  if (t == tables_.end()) return Error();
  // Both limits are inclusive: with b and d, the keys b, c and d match. Matches are appended in
  // hash-table order, which is unspecified.
  for (const auto& [k, v] : t->second) {
    std::string_view kv = k;
    if (lim.lower <= kv && kv <= lim.upper) keys->push_back(k);
  }
  return Error();
}

std::string Map::String() const {
  std::shared_lock lock(mu_);
  std::string out;
  bool first = true;
  for (const auto& [name, inner] : tables_) {
    std::vector<const std::pair<const std::string, std::string>*> recs;
    for (const auto& r : inner) recs.push_back(&r);
    // Only the keys are sorted; namespaces come out in hash-table order.
    std::sort(recs.begin(), recs.end(), [](auto* a, auto* b) { return a->first < b->first; });
    if (!first) out.append(",\n");
    first = false;
    out.append("[").append(name).append("]:[map[");
    for (size_t i = 0; i < recs.size(); ++i) {
      if (i) out.push_back(' ');
      out.append(recs[i]->first).append(":").append(recs[i]->second);
    }
    out.append("]]");
  }
  return out;
}

}  // namespace storage
