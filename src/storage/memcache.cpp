#include "storage/memcache.h"

#include "platform/inline.h"
#include "storage/kinds.h"

namespace storage {

std::string memcacheKey(std::string_view key, Parts ns) {
  std::string buf;
  return joinPath({resolveNamespace(ns, &buf), key});
}

Error Memcache::Get(std::string_view key, Parts ns, std::string* value) {
  if (platform::DeferInline()) return ErrWouldBlock;  // a round trip: not on an I/O thread
  return db.Get(memcacheKey(key, ns), value);
}

Error Memcache::Set(std::string_view key, Value value, Parts ns) {
  if (platform::DeferInline()) return ErrWouldBlock;  // a round trip: not on an I/O thread
  return db.Set(memcacheKey(key, ns), value.value_or(std::string_view()));
}

Error Memcache::Create(std::string_view key, std::string_view value, Parts ns) {
  if (platform::DeferInline()) return ErrWouldBlock;  // a round trip: not on an I/O thread
  Error err = db.Add(memcacheKey(key, ns), value);
  if (err == memcache::ErrNotStored) return ErrExists;
  return err;
}

void Memcache::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) {
  // The client's miss is already ErrNotFound.
  db.GetAsync(memcacheKey(key, ns), value, std::move(done));
}

void Memcache::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  db.AddAsync(memcacheKey(key, ns), value, [done = std::move(done)](Error err) {
    done(err == memcache::ErrNotStored ? ErrExists : std::move(err));
  });
}

Error Memcache::List(Parts, Parts, std::vector<std::string>*) { return Error::New("not impl"); }

// How a construction error names a server: the address by its text, a
// further address by its position only. The factory passes the user and
// password settings as further addresses, so their texts never appear in an
// error (a password left over from another store kind stays private).
std::string memcacheEntryName(const std::string& text, const std::string& addr,
                              const std::vector<std::string>& addrs) {
  if (text == addr) return text;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (addrs[i] == text) return "further address " + std::to_string(i + 1);
  }
  return "further address";
}

// The server list is the address, then the non-empty further addresses.
// Every entry must resolve and accept a TCP connection now, so a mistyped
// address fails at start rather than on the first request.
Error NewMemcache(const std::string& addr, const std::vector<std::string>& addrs, std::unique_ptr<DB>* db) {
  std::vector<std::string> entries{addr};
  for (const std::string& a : addrs) {
    if (!a.empty()) entries.push_back(a);
  }
  std::vector<memcache::netAddr> servers;
  for (const std::string& e : entries) {
    memcache::netAddr server;
    if (Error err = memcache::Resolve(e, &server)) {
      return Error::New("memcache: " + memcacheEntryName(e, addr, addrs) + ": " + err.message());
    }
    servers.push_back(std::move(server));
  }
  for (const std::string& e : entries) {
    if (Error err = memcache::DialCheck(e)) {
      return Error::New("memcache: dial tcp " + memcacheEntryName(e, addr, addrs) + ": " + err.message());
    }
  }
  *db = std::make_unique<Memcache>(std::make_unique<memcache::ServerList>(std::move(servers)));
  return Error();
}

}  // namespace storage
