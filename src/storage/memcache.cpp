#include "storage/memcache.h"

#include "storage/kinds.h"

namespace storage {

std::string memcacheKey(std::string_view key, Parts ns) {
  std::string name = resolveNamespace(ns);
  return joinPath({name, key});
}

Error Memcache::Get(std::string_view key, Parts ns, std::string* value) {
  return db.Get(memcacheKey(key, ns), value);
}

Error Memcache::Set(std::string_view key, Value value, Parts ns) {
  return db.Set(memcacheKey(key, ns), value.value_or(std::string_view()));
}

Error Memcache::List(Parts, Parts, std::vector<std::string>*) { return Error::New("not impl"); }

// The server list is the address, then the non-empty further addresses.
// Every entry must resolve and accept a TCP connection now, so a mistyped
// address fails at start rather than on the first request.
Error NewMemcache(const std::string& addr, const std::vector<std::string>& addrs, std::unique_ptr<DB>* db) {
  std::vector<std::string> entries{addr};
  for (const std::string& a : addrs) {
    if (!a.empty()) entries.push_back(a);
  }
  std::unique_ptr<ServerList> list;
  if (Error err = ServerList::Make(entries, &list)) return err;
  for (const std::string& e : entries) {
    if (Error err = checkReachable(e)) return err;
  }
  *db = std::make_unique<Memcache>(std::move(list));
  return Error();
}

}  // namespace storage
