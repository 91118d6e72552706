// The "memcache" kind and its client, against the memcached test servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "memcache/helpers.h"
#include "storage/memcache/memcache.h"
#include "storage/memcachecluster/memcachecluster.h"
#include "storage/memcache/client.h"
#include "support/contract.h"
#include "support/support.h"

namespace {

using storage::Error;
using testsupport::RandomToken;

#define NEED_SERVERS(n)                                                                     \
  std::vector<std::string> servers = mctest::Servers();                                     \
  if (servers.size() < (n)) GTEST_SKIP() << "TW_MEMCACHE_ADDRS names fewer than " << (n) \
                                         << " memcached servers (scripts/test starts them)"

std::unique_ptr<storage::DB> open(const std::string& addr, const std::vector<std::string>& more) {
  std::unique_ptr<storage::DB> db;
  Error err = storage::memcache::NewMemcache(addr, more, &db);
  EXPECT_FALSE(err) << err.message();
  return db;
}

std::unique_ptr<storage::memcache::Client> clientFor(const std::vector<std::string>& entries) {
  std::vector<storage::memcache::NetAddr> servers;
  for (const auto& e : entries) {
    storage::memcache::NetAddr s;
    Error err = storage::memcache::Resolve(e, &s);
    EXPECT_FALSE(err) << err.message();
    servers.push_back(s);
  }
  return std::make_unique<storage::memcache::Client>(std::make_unique<storage::memcache::ServerList>(servers));
}

using storage::memcache::Client;

// The connections the server at addr holds open besides the one asking:
// the least of a few readings, so that the server's closing of an earlier
// reader's connection does not count.
long currConnections(const std::string& addr) {
  long least = -1;
  for (int i = 0; i < 3; ++i) {
    long n = mctest::RawStat(addr, "curr_connections");
    if (least < 0 || n < least) least = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return least;
}

// The key of the two-server list {first, second} that lands on the entry
// at index (CRC-32 modulo 2, as the client selects).
std::string keyOn(int index, const std::string& prefix) {
  for (int i = 0;; ++i) {
    std::string key = prefix + std::to_string(i);
    if (static_cast<int>(crc32(0, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())) % 2) ==
        index)
      return key;
  }
}

// Counts completions still to come, and lets a caller bound how many are
// outstanding at once and wait until none is.
class Outstanding {
 public:
  explicit Outstanding(int limit = 1 << 30) : limit_(limit) {}
  void Acquire() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return n_ < limit_; });
    ++n_;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    --n_;
    cv_.notify_all();
  }
  // True when none is outstanding within limit (generous: it only guards
  // against a completion that never comes).
  bool WaitNone(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  const int limit_;
};

// Where records land on the server, and reading them back by the same and
// by an equivalent key.
TEST(Memcache, KeyLayoutOnServer) {
  NEED_SERVERS(1);
  auto db = open(servers[0], {"", ""});  // both further addresses empty: one server
  ASSERT_TRUE(db);
  const std::string t = RandomToken();
  struct Case {
    std::vector<std::string> names;  // owned: the views below point into them
    std::string key, item;
  } cases[] = {
      {{t}, "users", t + "/users"},
      {{}, "k" + t, "namespace/k" + t},
      {{t + "a", t + "b"}, "users", t + "a." + t + "b/users"},
      {{".."}, t, "../" + t},
      {{t + "x", ""}, "", t + "x"},  // an empty key gives the namespace alone
      {{"a"}, "../" + t + "y", t + "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::vector<std::string_view> ns(c.names.begin(), c.names.end());
    std::string value = "v-" + c.item;
    ASSERT_FALSE(db->Set(c.key, value, ns));
    EXPECT_EQ(mctest::RawGet(servers[0], c.item), value);
    std::string got;
    ASSERT_FALSE(db->Get(c.key, ns, &got));
    EXPECT_EQ(got, value);
  }
  // Key ../<t>y in namespace a and key <t>y in a single empty namespace part
  // are one item.
  std::string got;
  ASSERT_FALSE(db->Get(t + "y", {""}, &got));
  EXPECT_EQ(got, "v-" + t + "y");
}

TEST(Memcache, AbsentValuesAndMisses) {
  NEED_SERVERS(1);
  auto db = open(servers[0], {});
  ASSERT_TRUE(db);
  const std::string ns = RandomToken();
  std::string got = "untouched";
  EXPECT_EQ(db->Get("never", {ns}, &got), storage::ErrNotFound);
  EXPECT_EQ(got, "untouched");

  // An absent value is an item of length 0, which reads back as an empty
  // value (not a miss); a later present value replaces it.
  ASSERT_FALSE(db->Set("k", std::nullopt, {ns}));
  EXPECT_EQ(mctest::RawGet(servers[0], ns + "/k"), "");
  ASSERT_FALSE(db->Get("k", {ns}, &got));
  EXPECT_EQ(got, "");
  std::string binary("a\0b\r\nEND\r\n", 10);
  ASSERT_FALSE(db->Set("k", binary, {ns}));
  ASSERT_FALSE(db->Get("k", {ns}, &got));
  EXPECT_EQ(got, binary);
}

// Keys memcached cannot take are refused before anything is sent, and the
// connection pool is unaffected.
TEST(Memcache, MalformedKeysAreRefusedBeforeSending) {
  mctest::SilentServer silent;
  auto client = clientFor({silent.addr()});
  const std::string tooLong(251, 'k');
  const std::string bad[] = {
      "has space", "tab\there", "line\r\nset x 0 0 1", std::string("del\x7f"), std::string("nul\0", 4),
      tooLong,     "",
  };
  for (const std::string& key : bad) {
    SCOPED_TRACE(key);
    std::string got;
    EXPECT_EQ(client->Get(key, &got), storage::memcache::ErrMalformedKey);
    EXPECT_EQ(client->Set(key, "v"), storage::memcache::ErrMalformedKey);
  }
  EXPECT_FALSE(silent.HasPendingConnection()) << "a refused key must not open a connection";
  EXPECT_TRUE(storage::memcache::LegalKey(std::string(250, 'k')));
  EXPECT_TRUE(storage::memcache::LegalKey("~!\x80\xff"));
}

TEST(Memcache, StoreRefusesKeysWithBlanksOrTooLong) {
  NEED_SERVERS(1);
  auto db = open(servers[0], {});
  ASSERT_TRUE(db);
  const std::string longNs(240, 'n');
  struct Case {
    std::vector<std::string_view> ns;
    std::string key;
  } cases[] = {
      {{"a b"}, "users"},
      {{"alice"}, "us ers"},
      {{longNs}, "0123456789"},  // 240 + "/" + 10 = 251 bytes
      {{""}, ""},                // an empty memcached key
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(db->Set(c.key, "v", c.ns), storage::memcache::ErrMalformedKey) << c.key;
    EXPECT_EQ(db->Get(c.key, c.ns, &got), storage::memcache::ErrMalformedKey) << c.key;
  }
}

// A server that accepts and never answers fails the operation with a
// timeout instead of hanging; the bound below only guards against a hang.
TEST(Memcache, SilentServerTimesOut) {
  mctest::SilentServer silent;
  auto client = clientFor({silent.addr()});
  auto start = std::chrono::steady_clock::now();
  std::string got;
  Error err = client->Get("k", &got);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("i/o timeout"), std::string::npos) << err.message();
  EXPECT_LT(took, std::chrono::seconds(2));
  err = client->Set("k", std::string(100000, 'v'));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("i/o timeout"), std::string::npos) << err.message();
}

// A server whose accept queue is full drops new connection attempts, so
// connecting times out.
TEST(Memcache, ConnectTimeout) {
  mctest::SilentServer full(0);
  auto client = clientFor({full.addr()});
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(full.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    held.push_back(fd);
  }
  std::string got;
  Error err = client->Get("k", &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "memcache: connect timeout to " + full.addr());

  // Beside a server that answers: the connects are non-blocking, so its
  // operations go on while a connect to the other waits out its limit.
  mctest::PrivateMemcached ok;
  ASSERT_TRUE(ok.Start());
  auto two = clientFor({full.addr(), ok.addr()});
  const std::string onFull = keyOn(0, "f"), onOk = keyOn(1, "o");
  std::mutex mu;
  std::condition_variable cv;
  bool fullDone = false;
  Error fullErr;
  std::string fullGot;
  two->GetAsync(onFull, &fullGot, [&](Error e) {
    std::lock_guard<std::mutex> lk(mu);
    fullErr = std::move(e);
    fullDone = true;
    cv.notify_all();
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(two->Set(onOk, "v" + std::to_string(i)));
    ASSERT_FALSE(two->Get(onOk, &got));
    EXPECT_EQ(got, "v" + std::to_string(i));
  }
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(fullDone) << "the answering server's operations waited for the other's connect";
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return fullDone; }));
  EXPECT_EQ(fullErr.message(), "memcache: connect timeout to " + full.addr());
  lk.unlock();
  for (int fd : held) ::close(fd);
}

// A server given by a host name (as a cluster member's text may be) is
// looked up when dialled: "localhost" may give ::1 before 127.0.0.1, where
// the server listens, so the dial goes on to the next address; a name that
// does not resolve fails the operation with an error naming it.
TEST(Memcache, ServersGivenByName) {
  mctest::PrivateMemcached m;
  ASSERT_TRUE(m.Start());
  const std::string port = m.addr().substr(m.addr().rfind(':') + 1);
  const std::string byName = "localhost:" + port, unknown = "no-such-host.invalid:" + port;
  Client client(std::make_unique<storage::memcache::ServerList>(
      std::vector<storage::memcache::NetAddr>{{"tcp", byName}}));
  ASSERT_FALSE(client.Set("k", "by name"));
  std::string got;
  ASSERT_FALSE(client.Get("k", &got));
  EXPECT_EQ(got, "by name");

  Client lost(std::make_unique<storage::memcache::ServerList>(
      std::vector<storage::memcache::NetAddr>{{"tcp", unknown}}));
  Error err = lost.Get("k", &got);
  ASSERT_TRUE(err);
  // The name service answers within the connect limit, or not.
  EXPECT_TRUE(err.message().starts_with("memcache: dial tcp " + unknown + ": lookup failed: ") ||
              err.message() == "memcache: connect timeout to " + unknown)
      << err.message();
}

// With several servers, CRC-32 of the key modulo the count picks the entry,
// the address first and the further addresses after it.
TEST(Memcache, ServerChoiceByCrc32) {
  NEED_SERVERS(3);
  struct Case {
    std::vector<std::string> more;
    std::vector<std::string> list;
  } cases[] = {
      {{servers[1], ""}, {servers[0], servers[1]}},
      {{"", servers[2]}, {servers[0], servers[2]}},
      {{servers[1], servers[2]}, {servers[0], servers[1], servers[2]}},
  };
  for (const Case& c : cases) {
    auto db = open(servers[0], c.more);
    ASSERT_TRUE(db);
    const std::string ns = RandomToken();
    std::vector<int> used(c.list.size());
    // 96 keys: with a random namespace, the chance that CRC-32 leaves one of
    // three servers without a key is 3 * (2/3)^96, where 24 keys left it
    // at about 1 in 5,600 runs.
    for (int i = 0; i < 96; ++i) {
      std::string key = "k" + std::to_string(i);
      std::string item = ns + "/" + key;
      ASSERT_FALSE(db->Set(key, "v" + std::to_string(i), {ns}));
      size_t want = crc32(0, reinterpret_cast<const Bytef*>(item.data()), static_cast<uInt>(item.size())) %
                    c.list.size();
      ++used[want];
      for (size_t s = 0; s < c.list.size(); ++s) {
        auto got = mctest::RawGet(c.list[s], item);
        if (s == want) {
          EXPECT_EQ(got, "v" + std::to_string(i)) << item << " on " << c.list[s];
        } else {
          EXPECT_EQ(got, std::nullopt) << item << " must not be on " << c.list[s];
        }
      }
    }
    for (int n : used) EXPECT_GT(n, 0) << "every server should hold some of 96 keys";
  }
}

TEST(Memcache, ConstructionFailsForUnusableServers) {
  NEED_SERVERS(1);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // Further addresses (the factory's user and password settings) are named
  // by position only, never by their text.
  struct Case {
    std::string addr;
    std::vector<std::string> more;
    std::string inError, notInError;
  } cases[] = {
      {closed, {}, "memcache: dial tcp " + closed + ": Connection refused", "-"},
      {servers[0], {"", closed}, "memcache: dial tcp further address 2: Connection refused", closed},
      {"127.0.0.1", {}, "memcache: 127.0.0.1: missing port in address", "-"},
      {servers[0], {"hunter2 secret"}, "memcache: further address 1: missing port", "hunter2"},
      {servers[0], {"/tmp/mc.sock"}, "memcache: dial tcp further address 1: missing port", "/tmp"},  // Unix: TCP check
      {"", {}, "memcache: : missing address", "-"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<storage::DB> db;
    Error err = storage::memcache::NewMemcache(c.addr, c.more, &db);
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.message().find(c.inError), 0u) << err.message();
    EXPECT_EQ(err.message().find(c.notInError), std::string::npos) << err.message();
    EXPECT_FALSE(db);
  }
}

// An entry holding "/" is a Unix socket path; the client speaks to it
// directly (the store's construction check dials TCP only).
TEST(Memcache, UnixSocketEntry) {
  testsupport::TempDir dir;
  std::string sock = dir.file("mc.sock");
  std::vector<std::string> argv{"/usr/bin/memcached", "-s", sock, "-a", "0777", "-U", "0"};
  if (::getuid() == 0) {
    ::chmod(dir.path().c_str(), 0777);
    argv.insert(argv.end(), {"-u", "nobody"});
  }
  testsupport::Process server(argv);
  auto client = clientFor({sock});
  Error err;
  for (int i = 0; i < 100; ++i) {
    err = client->Set("k", "unix");
    if (!err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(err) << err.message() << "\n" << server.Output();
  std::string got;
  ASSERT_FALSE(client->Get("k", &got));
  EXPECT_EQ(got, "unix");
  EXPECT_EQ(client->Get("other", &got), storage::ErrNotFound);
}

// The two kinds over the same three servers.
struct Kind {
  std::string name;
  decltype(storage::memcache::NewMemcache)* make;
};
const Kind kKinds[] = {{"memcache", storage::memcache::NewMemcache}, {"memcachecluster", storage::memcachecluster::NewMemcacheCluster}};

TEST(Memcache, CreateIsAdd) {
  NEED_SERVERS(3);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<storage::DB> db;
    ASSERT_FALSE(kind.make(servers[0], {servers[1], servers[2]}, &db));
    const std::string ns = RandomToken();
    ASSERT_FALSE(db->Set("empty", std::nullopt, {ns}));  // an item of length 0 is a record
    struct Case {
      std::string key, value;
      Error want;
      std::string stored;
    };
    const std::vector<Case> cases = {
        {"users", "u1", Error(), "u1"},
        {"users", "u2", storage::ErrExists, "u1"},
        {"empty", "e", storage::ErrExists, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key + " <- " + c.value);
      EXPECT_EQ(db->Create(c.key, c.value, {ns}), c.want);
      std::string got;
      ASSERT_FALSE(db->Get(c.key, {ns}, &got));
      EXPECT_EQ(got, c.stored);
    }
    EXPECT_EQ(db->Create("bad key", "v", {ns}), storage::memcache::ErrMalformedKey);
    testsupport::CheckConcurrentCreate(*db, ns + "race", 16, 20);
  }
}

// Many callers at once, random values (empty, short, and some larger than
// one read), each with items of its own: every caller must get the reply to
// its own command on the shared, pipelined connections, the store opens at
// most four connections per server for all of them, and once they are done
// at most two per server stay open. Blocking callers run
// on 48 threads; asynchronous ones keep up to 256 chains each outstanding
// from 8 threads (a chain is add, add again, get and a miss, each step made
// from the previous one's completion). Under ThreadSanitizer, 16 blocking
// threads and 32 chains each; under AddressSanitizer 64 chains each.
//
// A wrong reply and any error other than a timeout fail the test. A call
// that timed out (the 100 ms operation limit, outrun on a machine short of
// CPU) is counted apart: it proves nothing either way, so at most half the
// calls may time out, and each connection it broke may be dialled once
// more. A blocking caller whose write timed out moves to keys of its own
// again, as that write may still reach the server after later ones.
// ("Concurrent" in the name: the ThreadSanitizer run of scripts/test picks
// it.)
TEST(Memcache, ConcurrentCallersGetTheirOwnReplies) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kBlockingThreads = 16, kWindow = 32;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr int kBlockingThreads = 48, kWindow = 64;
#else
  constexpr int kBlockingThreads = 48, kWindow = 256;
#endif
  constexpr int kBlockingOps = 150, kChains = 600;
  std::vector<mctest::PrivateMemcached> own(3);
  std::vector<std::string> addrs;
  for (auto& m : own) {
    ASSERT_TRUE(m.Start());
    addrs.push_back(m.addr());
  }
  auto randomValue = [](std::mt19937& rng, int op) {
    size_t len = op % 25 == 24 ? 40000 + rng() % 30000 : rng() % 64;
    std::string value(len, '\0');
    for (char& ch : value) ch = static_cast<char>(rng());
    return value;
  };
  for (bool async : {false, true}) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.name + (async ? " async" : " blocking"));
      std::vector<long> before;
      std::vector<long> openBefore;
      for (const auto& a : addrs) {
        before.push_back(mctest::RawStat(a, "total_connections"));
        openBefore.push_back(currConnections(a));
      }
      std::unique_ptr<storage::DB> db;
      ASSERT_FALSE(kind.make(addrs[0], {addrs[1], addrs[2]}, &db));
      ASSERT_FALSE(db->Waits(storage::DB::Call::kRead) || db->Waits(storage::DB::Call::kWrite));
      const std::string t = RandomToken();
      std::atomic<int> wrong{0}, failed{0}, lost{0}, calls{0}, timedOut{0};
      // The first error behind a count, for the failure message, and the
      // direct timeouts per server (each connection broken or dial given
      // up at a limit gives at least one).
      std::mutex firstMu;
      std::string firstError;
      std::vector<long> timeoutsOn(addrs.size(), 0);
      auto count = [&](std::atomic<int>& n, const Error& err) {
        ++n;
        std::lock_guard<std::mutex> lock(firstMu);
        if (err && firstError.empty()) firstError = err.message();
      };
      // Counts a call's outcome; false when it timed out (else an error is
      // a failure and the call's result may be checked).
      auto answered = [&](const Error& err) {
        ++calls;
        if (!mctest::TimedOut(err)) {
          if (err) count(failed, err);
          return true;
        }
        ++timedOut;
        if (mctest::DirectTimeout(err)) {
          std::lock_guard<std::mutex> lock(firstMu);
          for (size_t i = 0; i < addrs.size(); ++i)
            if (err.message().find(addrs[i]) != std::string::npos) ++timeoutsOn[i];
        }
        return false;
      };
      // Only the outcome want counts as an answer; a timeout is counted so.
      auto expect = [&](const Error& err, const Error& want) {
        if (err != want && mctest::TimedOut(err)) {
          answered(err);
          return;
        }
        ++calls;
        if (err != want) count(wrong, err);
      };
      auto blocking = [&](int i) {
        std::mt19937 rng(std::random_device{}());
        const std::string ns = t + "t" + std::to_string(i);
        int generation = 0;
        for (int op = 0; op < kBlockingOps; ++op) {
          std::string value = randomValue(rng, op);
          const std::string key = "k" + std::to_string(op % 5) + "g" + std::to_string(generation);
          const std::string once = "c" + std::to_string(op);
          std::string got;
          Error err;
          switch (op % 3) {
            case 0:
              if (!answered(err = db->Set(key, value, {ns}))) {
                ++generation;
              } else if (!err && answered(err = db->Get(key, {ns}, &got)) && !err && got != value) {
                ++wrong;
              }
              break;
            case 1:
              if (answered(err = db->Create(once, value, {ns})) && !err) {
                expect(db->Create(once, "again", {ns}), storage::ErrExists);
                if (answered(err = db->Get(once, {ns}, &got)) && !err && got != value) ++wrong;
              }
              break;
            default:
              expect(db->Get("never" + std::to_string(op), {ns}, &got), storage::ErrNotFound);
          }
        }
      };
      auto chains = [&](int i) {
        struct Chain {
          std::string key, value, got, miss;
        };
        std::mt19937 rng(std::random_device{}());
        const std::string ns = t + "a" + std::to_string(i);
        Outstanding window(kWindow);
        for (int op = 0; op < kChains; ++op) {
          window.Acquire();
          auto ch = std::make_shared<Chain>();
          ch->key = "c" + std::to_string(op);
          ch->value = randomValue(rng, op);
          db->CreateAsync(ch->key, ch->value, {ns}, [&, ch](Error err) {
            if (!answered(err) || err) {
              window.Release();
              return;
            }
            db->CreateAsync(ch->key, "again", {ns}, [&, ch](Error err) {
              expect(err, storage::ErrExists);
              db->GetAsync(ch->key, {ns}, &ch->got, [&, ch](Error err) {
                if (answered(err) && !err && ch->got != ch->value) ++wrong;
                db->GetAsync("never" + ch->key, {ns}, &ch->miss, [&, ch](Error err) {
                  expect(err, storage::ErrNotFound);
                  if (err == storage::ErrNotFound && !ch->miss.empty()) ++wrong;
                  window.Release();
                });
              });
            });
          });
        }
        if (!window.WaitNone()) ++lost;
      };
      std::vector<std::thread> threads;
      for (int i = 0; i < (async ? 8 : kBlockingThreads); ++i) {
        threads.emplace_back([&, i] { async ? chains(i) : blocking(i); });
      }
      for (auto& th : threads) th.join();
      EXPECT_EQ(lost.load(), 0) << "a completion never came";
      EXPECT_EQ(wrong.load(), 0) << firstError;
      EXPECT_EQ(failed.load(), 0) << firstError;
      EXPECT_LE(timedOut.load() * 2, calls.load()) << "of the calls made, too many timed out to show anything";
      for (size_t i = 0; i < addrs.size(); ++i) {
        // The construction's reachability check, the store's connections and
        // this stats request. A connection that the idle check before its
        // next use finds readable or hung up (on a loaded machine an idle
        // spell past the operation limit happens) is dialled once more, and
        // so is one broken by a timeout: a few dials for thousands of
        // operations, where churn would dial thousands.
        long opened = mctest::RawStat(addrs[i], "total_connections") - before[i];
        EXPECT_LE(opened, 1 + 2 * Client::MaxOpenPerServer + 1 + timeoutsOn[i])
            << addrs[i] << ", " << timeoutsOn[i] << " direct timeouts";
      }
      // Idle now: the connections beyond the first two close after their
      // linger (waited for generously).
      for (size_t i = 0; i < addrs.size(); ++i) {
        long open = 0;
        for (int tries = 0; tries < 100; ++tries) {
          open = currConnections(addrs[i]) - openBefore[i];
          if (open <= static_cast<long>(Client::MaxIdlePerServer)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_LE(open, static_cast<long>(Client::MaxIdlePerServer)) << addrs[i];
      }
    }
  }
}

// True once every thread of pid is stopped (state T), within limit.
bool allThreadsStopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  do {
    bool all = true;
    for (const auto& t : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// An error reply in the middle of a pipeline (a value too large for
// memcached gives SERVER_ERROR) closes that connection: the operations
// written behind it fail with the earlier operation's error named, those
// written before it in the same batch (read, but not confirmed by the
// batch's check) fail with it named too, those of earlier batches are
// answered, and the other connections' operations and every later one
// succeed. The server is stopped while the operations are queued, so that
// all of them are written before any reply comes and they spread over
// several connections: of the calls queued after the failed one, some fail
// so and the others succeed.
//
// Any other outcome fails the test, except a call that timed out: the
// server must answer all of them within the 100 ms operation limit once it
// goes on, which a machine short of CPU can outrun. Such an attempt shows
// nothing about the order of replies; it is made again, and one attempt
// must get through without a timeout.
TEST(Memcache, ErrorReplyMidPipelineFailsOnlyTheCallsBehindIt) {
  using namespace std::chrono_literals;
  mctest::PrivateMemcached m;
  ASSERT_TRUE(m.Start());
  auto client = clientFor({m.addr()});
  constexpr int kBefore = 10, kAfter = 10, kAttempts = 20;
  // A blocking call made again while it times out.
  auto untilAnswered = [](auto call) {
    Error err;
    for (int i = 0; i < kAttempts && mctest::TimedOut(err = call()); ++i) {
    }
    return err;
  };
  for (int i = 0; i < kBefore + kAfter; ++i)
    ASSERT_FALSE(untilAnswered([&] { return client->Set("k" + std::to_string(i), "v" + std::to_string(i)); }));
  const long pid = mctest::RawStat(m.addr(), "pid");
  ASSERT_GT(pid, 0);
  int timedOutAttempts = 0;
  bool conclusive = false;
  for (int attempt = 0; attempt < kAttempts && !conclusive; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
    {
      // Two at once open the second connection too.
      Outstanding both;
      std::string a, b;
      both.Acquire();
      both.Acquire();
      client->GetAsync("k0", &a, [&](Error) { both.Release(); });
      client->GetAsync("k1", &b, [&](Error) { both.Release(); });
      ASSERT_TRUE(both.WaitNone());
    }
    struct Call {
      std::string key, got;
      Error err;
    };
    std::vector<Call> calls(kBefore + 1 + kAfter);
    m.Signal(SIGSTOP);
    ASSERT_TRUE(allThreadsStopped(static_cast<pid_t>(pid), 5s));
    Outstanding all;
    for (size_t i = 0; i < calls.size(); ++i) {
      Call& c = calls[i];
      auto done = [&all, &c](Error err) {
        c.err = err;
        all.Release();
      };
      all.Acquire();
      if (i == kBefore) {
        client->SetAsync("big", std::string(2 << 20, 'b'), done);
      } else {
        c.key = "k" + std::to_string(i < kBefore ? i : i - 1);
        client->GetAsync(c.key, &c.got, done);
      }
    }
    std::this_thread::sleep_for(20ms);
    m.Signal(SIGCONT);
    ASSERT_TRUE(all.WaitNone());

    const Call& bad = calls[kBefore];
    ASSERT_TRUE(bad.err);
    bool timedOut = mctest::TimedOut(bad.err);
    if (!timedOut) {
      EXPECT_EQ(bad.err.message().find("memcache: SERVER_ERROR"), 0u) << bad.err.message();
    }
    const std::string behind =
        "memcache: connection to " + m.addr() + " closed after an earlier operation failed: " + bad.err.message();
    const std::string before = "memcache: connection to " + m.addr() +
                               " closed after an operation failed, before this one's reply was checked: " +
                               bad.err.message();
    int failedBehind = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i == kBefore) continue;
      const Call& c = calls[i];
      SCOPED_TRACE(c.key);
      if (mctest::TimedOut(c.err)) {
        timedOut = true;
      } else if (c.err) {
        EXPECT_EQ(c.err.message(), i > kBefore ? behind : before);
        if (i > kBefore) ++failedBehind;
      } else {
        EXPECT_EQ(c.got, "v" + c.key.substr(1));
      }
    }
    if (timedOut) {
      ++timedOutAttempts;
      continue;
    }
    conclusive = true;
    EXPECT_GT(failedBehind, 0) << "the calls spread over the connections, some behind the failed one";
    EXPECT_LT(failedBehind, kAfter);
  }
  EXPECT_TRUE(conclusive) << "every one of " << timedOutAttempts << " attempts had a call time out";
  std::string got;
  for (int i = 0; i < kBefore + kAfter; ++i) {
    ASSERT_FALSE(untilAnswered([&] { return client->Get("k" + std::to_string(i), &got); }));
    EXPECT_EQ(got, "v" + std::to_string(i));
  }
}

// Server faults, each with one of two servers affected while many callers
// work: the other server's items stay served all along, and the store
// serves again once the server is back. Each through the blocking calls and
// through the asynchronous ones.
//  - stalled (SIGSTOP): operations on it fail within their time limit
//    instead of waiting, then succeed once it goes on; an asynchronous call
//    returns before its completion runs, with the error;
//  - restarted (killed and started again while the store was idle): at
//    most one failed operation per connection the store held.
TEST(Memcache, ServerStalledOrRestarted) {
  using namespace std::chrono_literals;
  for (bool restart : {false, true}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(restart ? "restarted" : "stalled") + (async ? " async" : " blocking"));
      mctest::PrivateMemcached a, b;
      ASSERT_TRUE(a.Start());
      ASSERT_TRUE(b.Start());
      std::unique_ptr<storage::DB> db;
      ASSERT_FALSE(storage::memcache::NewMemcache(a.addr(), {b.addr()}, &db));
      // Keys of each server, by the selection the store uses.
      std::vector<std::string> onA, onB;
      for (int i = 0; onA.size() < 16 || onB.size() < 16; ++i) {
        std::string key = "k" + std::to_string(i);
        std::string item = "ns/" + key;
        bool first = crc32(0, reinterpret_cast<const Bytef*>(item.data()), static_cast<uInt>(item.size())) % 2 == 0;
        (first ? onA : onB).push_back(key);
      }
      // Blocking: a Set of each key, one thread each. Asynchronous: a
      // GetAsync of each key from four threads (a miss is an answer too, as
      // a restarted server holds nothing); *early counts completions that
      // ran before their call returned.
      auto runAll = [&](const std::vector<std::string>& keys, bool async, int* failures, int* early = nullptr) {
        std::atomic<int> n{0}, before{0};
        if (!async) {
          std::vector<std::thread> th;
          for (const std::string& k : keys)
            th.emplace_back([&, k] {
              if (db->Set(k, "v" + k, {"ns"})) ++n;
            });
          for (auto& t : th) t.join();
        } else {
          Outstanding all;
          std::vector<std::string> got(keys.size());
          testsupport::Together(4, [&](int part) {
            for (size_t i = part; i < keys.size(); i += 4) {
              auto returned = std::make_shared<std::atomic<bool>>(false);
              all.Acquire();
              db->GetAsync(keys[i], {"ns"}, &got[i], [&, returned](Error err) {
                if (!returned->load()) ++before;
                if (err && err != storage::ErrNotFound) ++n;
                all.Release();
              });
              returned->store(true);
            }
          });
          EXPECT_TRUE(all.WaitNone());
        }
        *failures = n.load();
        if (early) *early = before.load();
      };
      int failures = 0, early = 0;
      runAll(onA, false, &failures);  // opens the store's connections to a under load
      ASSERT_EQ(failures, 0);
      runAll(onB, false, &failures);
      ASSERT_EQ(failures, 0);

      // The server answers on a connection of its own: it runs and has
      // worked off what came in before (a machine under load may take a
      // while).
      auto answering = [&] { return mctest::RawStat(a.addr(), "pid") > 0; };
      if (!restart) {
        const long pid = mctest::RawStat(a.addr(), "pid");
        ASSERT_GT(pid, 0);
        a.Signal(SIGSTOP);
        ASSERT_TRUE(allThreadsStopped(static_cast<pid_t>(pid), 5s));
        auto start = std::chrono::steady_clock::now();
        runAll(onA, async, &failures, &early);
        EXPECT_EQ(failures, static_cast<int>(onA.size()));
        EXPECT_EQ(early, 0) << "an asynchronous call waited for its stalled server";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        runAll(onB, async, &failures);
        EXPECT_EQ(failures, 0) << "the other server is not affected";
        a.Signal(SIGCONT);
        ASSERT_TRUE(answering());
      } else {
        ASSERT_TRUE(a.Start());  // killed and started again on the same port
        ASSERT_TRUE(answering());
        std::this_thread::sleep_for(200ms);  // the store's connections idle past the operation limit
      }
      runAll(onA, async, &failures);
      EXPECT_LE(failures, restart ? static_cast<int>(Client::MaxOpenPerServer) : 0);
      runAll(onA, async, &failures);
      EXPECT_EQ(failures, 0);
      runAll(onA, false, &failures);
      EXPECT_EQ(failures, 0);
      std::string got;
      ASSERT_FALSE(db->Get(onA[0], {"ns"}, &got));
      EXPECT_EQ(got, "v" + onA[0]);
    }
  }
}

}  // namespace
