// A small memcached client over the text protocol: "gets", "set", "add" and
// "delete"
// (flags 0, expiration 0) on pipelined connections kept per server, with a
// replaceable server selection.
//
// Connections: each server has at most MaxOpenPerServer connections, opened
// when needed. The first MaxIdlePerServer stay open; one beyond them is
// closed once it has been idle for IdleLinger, so at most MaxIdlePerServer
// idle connections per server stay open, and a busy server gets more than
// one connection of memcached's worker threads to serve it (memcached serves
// each connection on one thread). An operation goes to an idle open
// connection of its server, else opens one more while the limit allows,
// else queues on the least loaded one; one started from a completion
// chooses so among the connections of the loop it runs on (see Threading). The text protocol answers in order, so operations share
// a connection by pipelining: the queued commands are written together and
// their replies read in order. No connection is opened per operation.
//
// Limits: connecting may take at most ConnectTimeout; each operation must
// finish within OpTimeout of being queued on an open connection (with one to
// open first, ConnectTimeout more). An operation still queued at its deadline
// leaves the queue and fails; one written and not answered by its deadline
// fails the connection. So a connection holds at most what its callers
// queued within OpTimeout + ConnectTimeout: a stalled server makes the
// queue no longer than that.
//
// Reply order: replies are matched to operations by their order, so the
// client checks it. A hit's "VALUE" line must name the key asked for, and
// every batch written on a connection ends with a check whose reply is
// known: "mg tw-check O<n>", a meta get of a key the stores never use, with
// a number one higher than the last; memcached 1.6 and later answer "EN
// O<n>" (or "HD O<n>"), and a server without meta commands answers "ERROR",
// which then serves as a check without the number. The outcomes of a
// batch are handed out only once its check has come back as sent, so no
// operation is answered from a reply that may be another's.
//
// Errors: any error other than a miss (and "NOT_FOUND" to a delete),
// "NOT_STORED" or a malformed key (I/O
// failure, timeout, an error reply, a reply that is not what the command
// expects, a check that comes back wrong) closes that connection, so a
// half-read reply never leaks into the next operation. Of the operations
// written on it and not yet answered, the one whose reply was being read
// gets the error; the ones written behind it fail too, with "memcache:
// connection to <server> closed after an earlier operation failed: <error>",
// since their replies can no longer be told apart, and the ones of its
// batch before it (read, not confirmed) with "memcache: connection to
// <server> closed after an operation failed, before this one's reply was
// checked: <error>". Operations queued but not
// yet written are not affected: they go out on a new connection, which the
// next write opens. A close by the server of an idle connection (a restart)
// is seen by its loop when it arrives and costs nothing; beyond that, a
// connection that was idle for longer than OpTimeout is checked before use,
// and only one operation is written on it until its reply proves the
// connection, so a server restart costs at most one failed operation per
// old connection.
//
// Keys are checked before anything is sent: an empty key, one longer than
// 250 bytes, or one holding a byte <= 32 (space and control bytes) or 127 is
// refused with ErrMalformedKey.
//
// Threading: a Client may be used by many threads at once, and no
// asynchronous call does I/O or waits in the calling thread. The client has
// EventLoops event loops (one), each a thread of its own started with the
// client and joined by the destructor; loop i serves the connection slots
// i, i + EventLoops, ... of every server. A caller takes one loop's lock for a few instructions: it
// appends its command bytes to the chosen connection's queue and, only when
// the loop sleeps in epoll_wait, wakes it through an eventfd. A call made
// from a completion queues on the connection of the loop it runs on, which
// takes it before it sleeps again: an operation that follows another (an
// authorization's second read) needs no wake-up and no other thread. The
// loop alone dials (non-blocking connects, so a server that is down delays
// no other server's traffic), writes (everything queued in one non-blocking
// send where the socket takes it), reads and parses; it takes its lock only
// to take queued commands, never across I/O. A server given by a host name
// is looked up on one more thread, started by the first such lookup, so a
// slow name service holds no loop either; numeric addresses and Unix paths
// are prepared when the server is first known. Completions run on the loop
// thread with no lock of the client held, so a completion may call the
// client again (asynchronously: a blocking call made from a completion
// would wait for the very thread it runs on). A completion must be quick
// and must not throw; an exception escaping it is dropped by the loop.
//
// The blocking Get, Set and Add are the asynchronous calls and a wait on
// the caller's own condition variable.
//
// The server set comes from the Selector's Each at construction. A
// Selector must be safe for concurrent calls. The destructor stops the
// loops: operations still queued or in flight fail with ErrClientClosed
// (their completions are called), and the threads are joined (the lookup
// thread once a lookup under way has returned); a call made while it runs
// fails at once with ErrClientClosed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/thread_annotations.h"
#include "storage/errors.h"

namespace storage::memcache {

// A network address: network "tcp" (addr is host:port) or "unix" (addr is
// a socket path); the empty network marks a ring member known only by its
// text.
struct NetAddr {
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
  virtual Error PickServer(std::string_view key, NetAddr* server) const = 0;
  // Calls each for every server; the first error stops the pass and is
  // returned.
  virtual Error Each(const std::function<Error(const NetAddr&)>& each) const = 0;
};

// The fixed server list: with one server every key goes to it; with more,
// the CRC-32 (IEEE) of at most the first 256 key bytes, modulo the number of
// servers, picks the entry by its position.
class ServerList : public Selector {
 public:
  explicit ServerList(std::vector<NetAddr> servers) : servers_(std::move(servers)) {}

  Error PickServer(std::string_view key, NetAddr* server) const override;
  Error Each(const std::function<Error(const NetAddr&)>& each) const override;
  const std::vector<NetAddr>& servers() const { return servers_; }

 private:
  std::vector<NetAddr> servers_;
};

// The server of one list entry: an entry holding "/" is a Unix socket path;
// any other is a host:port text, resolved here to one IP address (IPv4
// preferred). The error gives only the reason, not the entry's text, so
// the caller decides how to name the entry.
Error Resolve(const std::string& entry, NetAddr* server);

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
// The client was destroyed before the operation finished.
extern const Error ErrClientClosed;  // "memcache: client closed"

bool LegalKey(std::string_view key);

class Client {
 public:
  static constexpr std::chrono::milliseconds ConnectTimeout{100};
  static constexpr std::chrono::milliseconds OpTimeout{100};
  static constexpr size_t MaxIdlePerServer = 2;
  static constexpr size_t MaxOpenPerServer = 4;
  static constexpr std::chrono::milliseconds IdleLinger{1000};
  // One loop carries every connection: measured against two, it served
  // 13-22% more authorizations on four CPUs (larger batches per wake-up,
  // one thread fewer beside the I/O threads), as the redis kind's one
  // thread does.
  static constexpr size_t EventLoops = 1;

  // Called exactly once with an operation's outcome.
  using Done = std::function<void(Error)>;

  explicit Client(std::unique_ptr<Selector> selector);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the item under key into *value. A miss gives ErrNotFound.
  Error Get(std::string_view key, std::string* value);
  // Stores value under key with flags 0 and no expiry; expects "STORED".
  Error Set(std::string_view key, std::string_view value);
  // Stores value under key only when the server holds no item there
  // ("add"): "NOT_STORED" gives ErrNotStored.
  Error Add(std::string_view key, std::string_view value);
  // Removes the item under key ("delete"): "NOT_FOUND" gives ErrNotFound.
  Error Delete(std::string_view key);

  // The same operations, queued: they return at once and call done later on
  // a loop thread; only a failure known at once (a malformed key, no server,
  // the client being destroyed) calls done before the call returns. key and
  // value are read during the call only; *value must stay valid until done
  // is called and is written (on a hit only) before it is.
  void GetAsync(std::string_view key, std::string* value, Done done);
  void SetAsync(std::string_view key, std::string_view value, Done done);
  void AddAsync(std::string_view key, std::string_view value, Done done);
  void DeleteAsync(std::string_view key, Done done);

  const Selector& selector() const { return *selector_; }

  struct Socket;  // one TCP connection and its unparsed bytes (internal)

 private:
  using Clock = std::chrono::steady_clock;
  struct Op;
  struct Conn;
  struct Server;
  struct Loop;
  struct LoopRun;
  struct Lookups;

  // Queues op (its command bytes in head and value, its key already
  // checked) for key's server, or fails it at once.
  void submit(std::string_view key, std::unique_ptr<Op> op, std::string_view head, std::string_view value);
  void store(const char* verb, std::string_view key, std::string_view value, Done done);
  // The server entry of addr (a new one for a server the selector did not
  // list); null, with *err, when the client cannot serve.
  Server* serverFor(const NetAddr& addr, Error* err);
  std::unique_ptr<Server> newServer(const NetAddr& addr);
  // The event loop l: runs until the client goes.
  void run(Loop& l);
  // Queues a lookup of c's server name; false, with *err, when it cannot.
  bool askLookup(Conn* c, Error* err);
  void lookupLoop();

  std::unique_ptr<Selector> selector_;
  std::unique_ptr<Lookups> lookups_;
  std::unique_ptr<Loop> loops_[EventLoops];
  Error broken_;  // a loop could not start: every operation fails with it
  // The servers the selector listed: made at construction, read without a lock.
  std::unordered_map<std::string, std::unique_ptr<Server>> servers_;
  // Guards the servers the selector names later (made by the first call
  // that picks one, on any thread) and the destructor's closing flag.
  platform::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Server>> extra_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;  // the destructor runs: no new server
};

}  // namespace storage::memcache
