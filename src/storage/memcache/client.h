// A small memcached client over the text protocol: "gets" and "set" (flags 0,
// expiration 0) on connections pooled per server, with a replaceable server
// selection.
//
// Limits: connecting may take at most ConnectTimeout; each operation must
// finish within OpTimeout of taking its connection; at most MaxIdlePerServer
// idle connections per server stay open. A connection is closed after any
// error other than a miss, "NOT_STORED" or a malformed key, so a half-read
// reply never leaks into the next operation.
//
// Keys are checked before anything is sent: an empty key, one longer than
// 250 bytes, or one holding a byte <= 32 (space and control bytes) or 127 is
// refused with ErrMalformedKey.
//
// Thread safety: a Client may be used by many threads at once. Each
// operation takes a connection of its own (an idle one of the key's server,
// else a new one) under the client's internal lock, and runs on it without
// the lock, so concurrent operations run in parallel on separate
// connections. A Selector must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/errors.h"

namespace storage::memcache {

// A network address: network "tcp" (addr is host:port) or "unix" (addr is
// a socket path); the empty network marks a ring member known only by its
// text.
struct netAddr {
  std::string network;
  std::string addr;
  const std::string& Network() const { return network; }
  const std::string& String() const { return addr; }
};

// Chooses the server of each key.
class Selector {
 public:
  virtual ~Selector() = default;
  // The server that holds key. Fails only when there is no server.
  virtual Error PickServer(std::string_view key, netAddr* server) const = 0;
  // Calls each for every server; the first error stops the pass and is
  // returned.
  virtual Error Each(const std::function<Error(const netAddr&)>& each) const = 0;
};

// The fixed server list: with one server every key goes to it; with more,
// the CRC-32 (IEEE) of at most the first 256 key bytes, modulo the number of
// servers, picks the entry by its position.
class ServerList : public Selector {
 public:
  explicit ServerList(std::vector<netAddr> servers) : servers_(std::move(servers)) {}

  Error PickServer(std::string_view key, netAddr* server) const override;
  Error Each(const std::function<Error(const netAddr&)>& each) const override;
  const std::vector<netAddr>& servers() const { return servers_; }

 private:
  std::vector<netAddr> servers_;
};

// The server of one list entry: an entry holding "/" is a Unix socket path;
// any other is a host:port text, resolved here to one IP address (IPv4
// preferred). The error gives only the reason, not the entry's text, so
// the caller decides how to name the entry.
Error Resolve(const std::string& entry, netAddr* server);

// Opens a TCP connection to the host:port text (name resolution included)
// and closes it at once, waiting as long as the system's connect does. The
// error gives only the reason.
Error DialCheck(const std::string& text);

// A key is refused before sending: empty, longer than 250 bytes, or holding
// a byte <= 32 or 127.
extern const Error ErrMalformedKey;  // "malformed: key is too long or contains invalid characters"
// The server answered "NOT_STORED" to a set.
extern const Error ErrNotStored;  // "memcache: item not stored"
// The selector has no server.
extern const Error ErrNoServers;  // "memcache: no servers configured or available"

bool LegalKey(std::string_view key);

class Client {
 public:
  static constexpr std::chrono::milliseconds ConnectTimeout{100};
  static constexpr std::chrono::milliseconds OpTimeout{100};
  static constexpr size_t MaxIdlePerServer = 2;

  explicit Client(std::unique_ptr<Selector> selector);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the item under key into *value. A miss gives ErrNotFound.
  Error Get(std::string_view key, std::string* value);
  // Stores value under key with flags 0 and no expiry; expects "STORED".
  Error Set(std::string_view key, std::string_view value);

  const Selector& selector() const { return *selector_; }

 private:
  struct Conn;
  Error take(const netAddr& server, std::unique_ptr<Conn>* conn);
  // Checks key, picks its server and takes a connection to it; nothing is
  // sent for a malformed key.
  Error open(std::string_view key, netAddr* server, std::unique_ptr<Conn>* conn);
  void giveBack(std::unique_ptr<Conn> conn);

  std::unique_ptr<Selector> selector_;
  std::mutex mu_;  // guards idle_
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

}  // namespace storage::memcache
