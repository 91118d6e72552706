#include "storage/memcache/memcache.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "storage/gather.h"
#include "storage/memcache/dump.h"

namespace storage::memcache {

std::string memcacheKey(std::string_view key, Parts ns) {
  std::string buf;
  return joinPath({resolveNamespace(ns, &buf), key});
}

Error Memcache::Get(std::string_view key, Parts ns, std::string* value) {
  return client_.Get(memcacheKey(key, ns), value);
}

Error Memcache::Set(std::string_view key, Value value, Parts ns) {
  return client_.Set(memcacheKey(key, ns), value.value_or(std::string_view()));
}

Error Memcache::Create(std::string_view key, std::string_view value, Parts ns) {
  Error err = client_.Add(memcacheKey(key, ns), value);
  if (err == memcache::ErrNotStored) return ErrExists;
  return err;
}

void Memcache::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) {
  // The client's miss is already ErrNotFound.
  client_.GetAsync(memcacheKey(key, ns), value, std::move(done));
}

void Memcache::SetAsync(std::string_view key, Value value, Parts ns, Done done) {
  client_.SetAsync(memcacheKey(key, ns), value.value_or(std::string_view()), std::move(done));
}

void Memcache::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  client_.AddAsync(memcacheKey(key, ns), value, [done = std::move(done)](Error err) {
    done(err == memcache::ErrNotStored ? ErrExists : std::move(err));
  });
}

Error Memcache::List(Parts, Parts, std::vector<std::string>*) { return Error::New("not impl"); }

Error Memcache::Delete(std::string_view key, Parts ns) {
  Error err = client_.Delete(memcacheKey(key, ns));
  if (err == ErrNotFound) return Error();
  return err;
}

Error Memcache::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  constexpr int kPageTries = 3;
  pageSize = std::max<size_t>(pageSize, 1);
  std::vector<memcache::NetAddr> servers;
  (void)client_.selector().Each([&](const memcache::NetAddr& s) {
    servers.push_back(s);
    return Error();
  });
  std::vector<Record> out;
  for (const memcache::NetAddr& server : servers) {
    // The keys of one server first (a dump may pass over items on the move
    // between LRU segments: dumps are repeated, and their keys joined,
    // until they name as many items as the server holds), then the values
    // page by page.
    // The count is taken anew before each dump, so that items deleted
    // meanwhile do not keep the dumps short for ever.
    uint64_t held = 0;
    std::vector<std::string> keys;
    constexpr int kDumps = 10;
    for (int dump = 0; dump < kDumps; ++dump) {
      if (dump > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * dump));
      if (Error err = memcache::ItemCount(server, &held)) return err;
      // memcached has one crawler: while another crawl runs (another
      // scan), it answers BUSY before dumping anything; wait for it, for
      // at most about 10 s.
      Error err;
      for (int busy = 0; busy < 100; ++busy) {
        err = memcache::Metadump(server, 4096, [&](std::vector<std::string>& batch) -> Error {
          for (std::string& k : batch) keys.push_back(std::move(k));
          return Error();
        });
        if (err != memcache::ErrCrawlerBusy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (err) return err;
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      if (keys.size() >= held) break;
    }
    if (keys.size() < held)
      return Error::New("memcache: " + server.addr + " named " + std::to_string(keys.size()) + " of its " +
                        std::to_string(held) + " items in " + std::to_string(kDumps) +
                        " crawls (lru_crawler metadump all); the scan would be incomplete");
    // Only the values of records under the prefix are read.
    std::erase_if(keys, [&](const std::string& k) {
      Record r;
      splitComposite(k, '/', &r);
      return !r.ns.starts_with(under);
    });
    for (size_t at = 0; at < keys.size(); at += pageSize) {
      const size_t n = std::min(pageSize, keys.size() - at);
      // One page's values at once, pipelined on the client's connections.
      // A page of a thousand reads queued at once can outlast the client's
      // 100 ms per call on a loaded machine: the reads that failed are
      // made again (reads change nothing), at most kPageTries times.
      std::vector<std::string> values(n);
      std::vector<Error> errs(n);
      std::vector<size_t> todo(n);
      for (size_t i = 0; i < n; ++i) todo[i] = i;
      std::vector<Error> got;
      for (int attempt = 0; attempt < kPageTries && !todo.empty(); ++attempt) {
        Gather(
            todo.size(),
            [&](size_t j, Done done) { client_.GetAsync(keys[at + todo[j]], &values[todo[j]], std::move(done)); },
            &got);
        for (size_t j = 0; j < todo.size(); ++j) errs[todo[j]] = std::move(got[j]);
        std::erase_if(todo, [&](size_t i) { return !errs[i] || errs[i] == ErrNotFound; });
      }
      out.clear();
      for (size_t i = 0; i < n; ++i) {
        if (errs[i] == ErrNotFound) continue;  // gone since the dump named it
        if (errs[i]) return errs[i];
        Record r;
        splitComposite(keys[at + i], '/', &r);
        r.value = std::move(values[i]);
        out.push_back(std::move(r));
      }
      if (out.empty()) continue;
      if (Error err = page(out)) return err;
    }
  }
  return Error();
}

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
  std::vector<memcache::NetAddr> servers;
  for (const std::string& e : entries) {
    memcache::NetAddr server;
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

}  // namespace storage::memcache
