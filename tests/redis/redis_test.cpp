// The Redis and Dynomite stores against the shared test server: key layout
// as another client sees it, absent values, error replies, listing bounds,
// the proxy in front of the server, and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "redis/helpers.h"
#include "storage/dynomite/dynomite.h"
#include "storage/redis/redis.h"
#include "support/contract.h"

namespace {

using redistest::RawClient;
using redistest::Shared;
using storage::DB;
using storage::ErrExists;
using storage::ErrNotFound;
using storage::Error;

std::unique_ptr<DB> open(const Shared& s) {
  std::unique_ptr<DB> db;
  Error err = storage::redis::NewRedis(s.addr, "", s.pass, &db);
  EXPECT_FALSE(err) << err.message();
  return db;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RedisStore, KeyLayoutSeenByAnotherClient) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  auto db = open(s);
  ASSERT_TRUE(db);
  RawClient raw(s.addr, s.pass);
  ASSERT_TRUE(raw.ok()) << raw.error();
  const std::string t = testsupport::RandomToken();
  const std::string binary("v a\0l\r\n", 7);

  struct Case {
    std::string key;
    std::vector<std::string> ns;
    std::string redisKey;
    std::optional<std::string> value;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"users", {t + "alice"}, t + "alice.users", "u1", "u1"},
      {"k", {t + "a", "b"}, t + "a.b.k", "v", "v"},
      {t + "k", {}, t + "k", "bare", "bare"},              // no parts: not namespace.k
      {t + "e", {""}, t + "e", "x", "x"},                  // one empty part: the key alone
      {"sp ace", {t + "n", "", "m"}, t + "n.m.sp ace", binary, binary},
      {"gone", {t + "abs"}, t + "abs.gone", std::nullopt, ""},  // absent: an empty string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redisKey);
    std::vector<std::string_view> ns(c.ns.begin(), c.ns.end());
    storage::Value v;
    if (c.value) v = std::string_view(*c.value);
    ASSERT_FALSE(db->Set(c.key, v, ns));

    auto r = raw.Do({"GET", c.redisKey});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, REDIS_REPLY_STRING);
    EXPECT_EQ(std::string(r->str, r->len), c.stored);

    std::string got = "stale";
    Error err = db->Get(c.key, ns, &got);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.stored);
  }
}

TEST(RedisStore, MissingKeyErrorReplyAndClose) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  auto db = open(s);
  ASSERT_TRUE(db);
  const std::string t = testsupport::RandomToken();
  std::string got;
  EXPECT_EQ(db->Get("nothing", {t}, &got), ErrNotFound);

  // A key of another type: the server's own text comes back, and the
  // connection goes on working.
  RawClient raw(s.addr, s.pass);
  ASSERT_TRUE(raw.Do({"RPUSH", t + ".list", "x"}));
  Error err = db->Get("list", {t}, &got);
  ASSERT_TRUE(err);
  EXPECT_NE(err, ErrNotFound);
  EXPECT_EQ(err.message().rfind("WRONGTYPE", 0), 0u) << err.message();
  ASSERT_FALSE(db->Set("after", std::string_view("ok"), {t}));
  ASSERT_FALSE(db->Get("after", {t}, &got));
  EXPECT_EQ(got, "ok");

  auto* redis = dynamic_cast<storage::redis::Redis*>(db.get());
  ASSERT_TRUE(redis);
  std::string text = redis->String();
  EXPECT_EQ(text.rfind("{0x", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  // Its asynchronous forms complete from its connection: none waits.
  EXPECT_FALSE(db->Waits(storage::DB::Call::kRead) || db->Waits(storage::DB::Call::kWrite));

  // Closed for good: no reconnect afterwards.
  EXPECT_FALSE(db->Close());
  EXPECT_TRUE(db->Get("after", {t}, &got));
  EXPECT_TRUE(db->Set("after", std::string_view("x"), {t}));
}

TEST(RedisStore, ListKeepsFullKeysBetweenBounds) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  auto db = open(s);
  ASSERT_TRUE(db);
  RawClient raw(s.addr, s.pass);
  const std::string p = testsupport::RandomToken() + "access";
  for (const std::string& k : {p + ".x", p + ".~y", p + "z", p + ".", "zed." + p, p + ".a", p + ".b", p + ".c",
                               p + ".d", p + ".da"})
    ASSERT_TRUE(raw.Do({"SET", k, "v"}));
  // Many keys above the upper bound, so that in any reply order some of them
  // come before the keys in range.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(raw.Do({"SET", p + ".~" + std::to_string(i), "v"}));

  struct Case {
    std::vector<std::string> ns;
    std::vector<std::string> limits;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // "." + " " is the lower key, so p + "." lies under it; "~" sorts above "}".
      {{p}, {}, {p + ".a", p + ".b", p + ".c", p + ".d", p + ".da", p + ".x"}},
      {{p}, {"b", "d"}, {p + ".b", p + ".c", p + ".d"}},
      {{p}, {"x"}, {p + ".x"}},
      {{}, {p + ".b", p + ".d"}, {p + ".b", p + ".c", p + ".d"}},  // no parts: the bounds are the keys
      {{p + "nothing"}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> ns(c.ns.begin(), c.ns.end()), lim(c.limits.begin(), c.limits.end());
    std::vector<std::string> keys;
    Error err = db->List(ns, lim, &keys);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(sorted(keys), c.want) << "limits " << c.limits.size();
  }
}

TEST(RedisStore, UserIsIgnored) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  const std::string t = testsupport::RandomToken();
  std::unique_ptr<DB> a, b;
  ASSERT_FALSE(storage::redis::NewRedis(s.addr, "", s.pass, &a));
  ASSERT_FALSE(storage::redis::NewRedis(s.addr, "someone", s.pass, &b));
  ASSERT_FALSE(a->Set("k", std::string_view("from a"), {t}));
  std::string got;
  ASSERT_FALSE(b->Get("k", {t}, &got));
  EXPECT_EQ(got, "from a");
}

TEST(RedisStore, ConstructionFailures) {
  struct Case {
    std::string addr;
    std::string inError;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:port", "invalid port"},
      {"127.0.0.1:" + std::to_string(testsupport::FreePort()), "refused"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<DB> db;
    Error err = storage::redis::NewRedis(c.addr, "", "secret-pass", &db);
    ASSERT_TRUE(err) << c.addr;
    EXPECT_FALSE(db);
    EXPECT_NE(err.message().find(c.inError), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("secret-pass"), std::string::npos);
    err = storage::dynomite::NewDynomite(c.addr, "", "secret-pass", &db);
    EXPECT_TRUE(err);
    EXPECT_FALSE(db);
  }
}

TEST(DynomiteStore, SharesTheRedisLayout) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  std::unique_ptr<DB> dyn, red;
  ASSERT_FALSE(storage::dynomite::NewDynomite(s.addr, "", s.pass, &dyn));
  ASSERT_TRUE(dynamic_cast<storage::dynomite::Dynomite*>(dyn.get()));
  EXPECT_FALSE(dyn->Waits(storage::DB::Call::kRead) || dyn->Waits(storage::DB::Call::kWrite));
  red = open(s);
  const std::string t = testsupport::RandomToken();
  ASSERT_FALSE(dyn->Set("users", std::string_view("u1"), {t}));
  std::string got;
  ASSERT_FALSE(red->Get("users", {t}, &got));
  EXPECT_EQ(got, "u1");
  std::vector<std::string> keys;
  ASSERT_FALSE(dyn->List({t}, {}, &keys));
  EXPECT_EQ(keys, std::vector<std::string>{t + ".users"});
  EXPECT_EQ(dyn->Get("none", {t}, &got), ErrNotFound);
}

// nutcracker speaks the protocol but closes the connection on "KEYS": the
// listing fails, and the store must go on serving the next calls.
TEST(DynomiteStore, ThroughProxyRecoversAfterUnsupportedList) {
  Shared s;
  if (s.nutcracker.empty()) GTEST_SKIP() << "TW_NUTCRACKER_ADDR is not set: run the tests through scripts/test";
  std::unique_ptr<DB> db;
  Error err = storage::dynomite::NewDynomite(s.nutcracker, "", s.pass, &db);
  ASSERT_FALSE(err) << err.message();
  const std::string t = testsupport::RandomToken();
  ASSERT_FALSE(db->Set("users", std::string_view("u1"), {t}));

  std::vector<std::string> keys;
  EXPECT_TRUE(db->List({t}, {}, &keys));
  EXPECT_TRUE(keys.empty());

  std::string got;
  err = db->Get("users", {t}, &got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, "u1");
  ASSERT_FALSE(db->Set("access", std::string_view("a1"), {t}));
  RawClient raw(s.addr, s.pass);  // behind the proxy, the same layout
  auto r = raw.Do({"GET", t + ".access"});
  ASSERT_TRUE(r && r->type == REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(r->str, r->len), "a1");
}

// The two ways the service reaches a Redis server: directly, and as the
// dynomite kind through the nutcracker proxy.
struct Route {
  std::string name;
  decltype(storage::redis::NewRedis)* make;
  std::string addr;
};
std::vector<Route> routes(const Shared& s) {
  std::vector<Route> out{{"redis", storage::redis::NewRedis, s.addr}};
  if (!s.nutcracker.empty()) out.push_back({"dynomite through nutcracker", storage::dynomite::NewDynomite, s.nutcracker});
  return out;
}

TEST(RedisStore, CreateStoresOnlyWhereNothingIs) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  RawClient raw(s.addr, s.pass);
  for (const Route& route : routes(s)) {
    SCOPED_TRACE(route.name);
    std::unique_ptr<DB> db;
    ASSERT_FALSE(route.make(route.addr, "", s.pass, &db));
    const std::string t = testsupport::RandomToken();
    ASSERT_FALSE(db->Set("empty", std::nullopt, {t}));  // an empty string is a record too
    struct Case {
      std::string key;
      std::string value;
      Error want;
      std::string stored;
    };
    const std::vector<Case> cases = {
        {"users", "u1", Error(), "u1"},
        {"users", "u2", ErrExists, "u1"},
        {"empty", "e", ErrExists, ""},
        {"bin", std::string("a\0\r\nb", 5), Error(), std::string("a\0\r\nb", 5)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key + " <- " + c.value);
      EXPECT_EQ(db->Create(c.key, c.value, {t}), c.want);
      auto r = raw.Do({"GET", t + "." + c.key});
      ASSERT_TRUE(r && r->type == REDIS_REPLY_STRING);
      EXPECT_EQ(std::string(r->str, r->len), c.stored);
    }
    testsupport::CheckConcurrentCreate(*db, t + "race", 16, 20);
  }
}

// A random value: mostly short, some empty, and some larger than one read
// of the socket (64 KiB).
std::string randomValue(std::mt19937& rng, int i) {
  size_t len = i % 25 == 24 ? 100000 + rng() % 50000 : i % 25 == 0 ? 0 : rng() % 64;
  std::string value(len, '\0');
  for (char& ch : value) ch = static_cast<char>(rng());
  return value;
}

struct Tally {
  std::atomic<int> wrong{0};   // another of the store's answers than the one due
  std::atomic<int> failed{0};  // an error
  // Counts got against want; true when they match.
  bool Check(const Error& got, const Error& want) {
    if (got == want) return true;
    ++(got == Error() || got == ErrExists || got == ErrNotFound ? wrong : failed);
    return false;
  }
};

// Blocking calls, each thread with records of its own.
void blockingCallers(DB& db, const std::string& t, Tally& tally) {
  constexpr int kThreads = 48, kOps = 150;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(std::random_device{}());
      const std::string ns = t + "t" + std::to_string(i);
      for (int op = 0; op < kOps; ++op) {
        const std::string value = randomValue(rng, op);
        const std::string key = "k" + std::to_string(op % 5);
        std::string got;
        switch (op % 3) {
          case 0:
            if (!tally.Check(db.Set(key, std::string_view(value), {ns}), Error())) break;
            if (tally.Check(db.Get(key, {ns}, &got), Error()) && got != value) ++tally.wrong;
            break;
          case 1: {
            const std::string c = "c" + std::to_string(op);
            if (!tally.Check(db.Create(c, value, {ns}), Error())) break;
            if (!tally.Check(db.Create(c, "again", {ns}), ErrExists)) break;
            if (tally.Check(db.Get(c, {ns}, &got), Error()) && got != value) ++tally.wrong;
            break;
          }
          default:
            tally.Check(db.Get("never" + std::to_string(op), {ns}, &got), ErrNotFound);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// One record's asynchronous calls, each started from the completion of the
// one before: Create, Create again, Get, Get of a missing key.
struct Chain {
  DB* db;
  Tally* tally;
  redistest::Completions* ended;
  std::string ns, key, value, got;

  void Start() {
    db->CreateAsync(key, value, {ns}, [this](Error err) {
      if (!tally->Check(err, Error())) return ended->Add();
      db->CreateAsync(key, "again", {ns}, [this](Error err) {
        if (!tally->Check(err, ErrExists)) return ended->Add();
        db->GetAsync(key, {ns}, &got, [this](Error err) {
          if (tally->Check(err, Error()) && got != value) ++tally->wrong;
          if (err) return ended->Add();
          db->GetAsync("never" + key, {ns}, &got, [this](Error err) {
            tally->Check(err, ErrNotFound);
            ended->Add();
          });
        });
      });
    });
  }
};

// Asynchronous calls: several threads each start many chains, so that
// thousands of calls are outstanding on the one connection at once.
void asyncChains(DB& db, const std::string& t, Tally& tally) {
  constexpr int kThreads = 8, kChains = 128;
  redistest::Completions ended;
  std::vector<Chain> chains(kThreads * kChains);  // outlives every completion
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(std::random_device{}());
      for (int j = 0; j < kChains; ++j) {
        Chain& c = chains[i * kChains + j];
        c = Chain{&db, &tally, &ended, t + "a" + std::to_string(i), "c" + std::to_string(j), randomValue(rng, j), ""};
        c.Start();
      }
    });
  }
  for (auto& th : threads) th.join();
  const bool all = ended.WaitFor(kThreads * kChains, std::chrono::seconds(120));
  EXPECT_TRUE(all) << ended.count() << " of " << kThreads * kChains << " chains ended";
  // Whatever is still outstanding is answered (ErrClosed) before chains go.
  if (!all) (void)db.Close();
}

// Many calls at once on the one pipelined connection, with records of their
// own and random values: every call must get the reply to its own command,
// so a reply handed to the wrong call shows as a wrong value or answer kind.
TEST(RedisPipeline, RepliesMatchTheirCallers) {
  Shared s;
  SKIP_WITHOUT_SHARED_REDIS(s);
  struct Mode {
    std::string name;
    void (*run)(DB&, const std::string&, Tally&);
  };
  const std::vector<Mode> modes = {{"blocking", blockingCallers}, {"async", asyncChains}};
  for (const Mode& mode : modes) {
    for (const Route& route : routes(s)) {
      SCOPED_TRACE(mode.name + ", " + route.name);
      std::unique_ptr<DB> db;
      ASSERT_FALSE(route.make(route.addr, "", s.pass, &db));
      Tally tally;
      mode.run(*db, testsupport::RandomToken(), tally);
      EXPECT_EQ(tally.wrong.load(), 0);
      EXPECT_EQ(tally.failed.load(), 0);
    }
  }
}

}  // namespace
