// The Redis store against servers of the test's own: authentication, the
// exact commands on the wire, reconnecting after the server restarted, and
// reply kinds that only a scripted server gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "redis/helpers.h"
#include "storage/dynomite/dynomite.h"
#include "storage/redis/redis.h"

namespace {

using redistest::PrivateRedis;
using redistest::RawClient;
using redistest::ScriptedServer;
using storage::DB;
using storage::ErrNotFound;
using storage::Error;

#define SKIP_WITHOUT_REDIS_SERVER()                    \
  if (!std::filesystem::exists("/usr/bin/redis-server")) \
  GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh test installs it)"

TEST(RedisAuth, PasswordOnlyWhenGiven) {
  SKIP_WITHOUT_REDIS_SERVER();
  PrivateRedis server("right-" + testsupport::RandomToken());
  ASSERT_TRUE(server.Start());
  // The server's answer to a wrong password, as any client sees it.
  RawClient raw(server.addr(), "");
  auto wrongReply = raw.Do({"AUTH", "wrong-pass"});
  ASSERT_TRUE(wrongReply && wrongReply->type == REDIS_REPLY_ERROR);
  const std::string wrongText(wrongReply->str, wrongReply->len);

  struct Case {
    std::string name;
    std::string user;
    std::string pass;
    std::string constructError;  // empty: construction succeeds
    std::string getErrorPrefix;  // empty: Get answers ErrNotFound
  };
  const std::vector<Case> cases = {
      {"right password", "", server.pass(), "", ""},
      {"user is not used", "nobody", server.pass(), "", ""},
      {"wrong password", "", "wrong-pass", wrongText, ""},
      // No "AUTH" at all: construction succeeds, the server then refuses.
      {"no password", "", "", "", "NOAUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto make : {storage::redis::NewRedis, storage::dynomite::NewDynomite}) {
      std::unique_ptr<DB> db;
      Error err = make(server.addr(), c.user, c.pass, &db);
      if (!c.constructError.empty()) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.constructError);
        EXPECT_EQ(err.message().find(c.pass), std::string::npos);
        EXPECT_FALSE(db);
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      std::string got;
      err = db->Get("k", {}, &got);
      if (c.getErrorPrefix.empty()) {
        EXPECT_EQ(err, ErrNotFound) << err.message();
      } else {
        EXPECT_EQ(err.message().rfind(c.getErrorPrefix, 0), 0u) << err.message();
      }
    }
  }
}

// The commands each store's connection sent, as MONITOR shows them, without
// the time stamp and the client address.
std::map<std::string, std::vector<std::string>> commandsByClient(RawClient& monitor, const std::string& marker) {
  std::map<std::string, std::vector<std::string>> out;
  while (auto r = monitor.Next()) {
    std::string line(r->str, r->len);
    if (line.find(marker) != std::string::npos) break;
    size_t open = line.find('['), close = line.find(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string client = line.substr(open, close - open);
    out[client].push_back(line.substr(close + 2));
  }
  return out;
}

TEST(RedisWire, AuthFirstAndDynomiteSendsTheSameCommands) {
  SKIP_WITHOUT_REDIS_SERVER();
  PrivateRedis server("pw-" + testsupport::RandomToken());
  ASSERT_TRUE(server.Start());
  RawClient monitor(server.addr(), server.pass());
  auto ok = monitor.Do({"MONITOR"});
  ASSERT_TRUE(ok && ok->type == REDIS_REPLY_STATUS);
  monitor.SetTimeout(10000);

  auto exercise = [&](decltype(storage::redis::NewRedis) make) {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(make(server.addr(), "user", server.pass(), &db));
    std::string got;
    std::vector<std::string> keys;
    ASSERT_FALSE(db->Set("users", std::string_view("u 1"), {"alice"}));
    ASSERT_FALSE(db->Set("gone", std::nullopt, {"a", "b"}));
    ASSERT_FALSE(db->Get("users", {"alice"}, &got));
    ASSERT_EQ(db->Get("k", {}, &got), ErrNotFound);
    ASSERT_FALSE(db->List({"alice"}, {"a", "z"}, &keys));
    ASSERT_FALSE(db->Close());
  };
  exercise(storage::redis::NewRedis);
  exercise(storage::dynomite::NewDynomite);
  const std::string marker = "end-" + testsupport::RandomToken();
  RawClient other(server.addr(), server.pass());
  ASSERT_TRUE(other.Do({"ECHO", marker}));

  auto seen = commandsByClient(monitor, marker);
  // The marker client got only as far as its "AUTH" before the marker.
  std::vector<std::vector<std::string>> stores;
  for (auto& [client, cmds] : seen)
    if (cmds.size() > 1) stores.push_back(cmds);
  ASSERT_EQ(stores.size(), 2u);
  // After "AUTH", the check that the server takes "ECHO"; then each batch
  // (one call each here) ends with its check of reply order.
  const std::vector<std::string> want = {
      "\"AUTH\" \"(redacted)\"",           "\"ECHO\" \"tw-1\"", "\"SET\" \"alice.users\" \"u 1\"",
      "\"ECHO\" \"tw-2\"",                 "\"SET\" \"a.b.gone\" \"\"", "\"ECHO\" \"tw-3\"",
      "\"GET\" \"alice.users\"",           "\"ECHO\" \"tw-4\"", "\"GET\" \"k\"",
      "\"ECHO\" \"tw-5\"",                 "\"KEYS\" \"*\"",    "\"ECHO\" \"tw-6\"",
  };
  EXPECT_EQ(stores[0], want);
  EXPECT_EQ(stores[1], want);
}

TEST(RedisReconnect, AfterServerRestart) {
  SKIP_WITHOUT_REDIS_SERVER();
  PrivateRedis server("pw-" + testsupport::RandomToken());
  ASSERT_TRUE(server.Start());
  for (auto make : {storage::redis::NewRedis, storage::dynomite::NewDynomite}) {
    std::unique_ptr<DB> db;
    ASSERT_FALSE(make(server.addr(), "", server.pass(), &db));
    ASSERT_FALSE(db->Set("k", std::string_view("before"), {}));

    ASSERT_TRUE(server.Start());  // killed and started again: the data is gone
    std::string got;
    // A close seen while the connection was idle costs no call; otherwise
    // the exchange that meets the broken connection reports it. Either
    // way the next call runs on a new, authenticated connection.
    Error err = db->Get("k", {}, &got);
    if (err != ErrNotFound) {
      ASSERT_TRUE(err);
      err = db->Get("k", {}, &got);
    }
    EXPECT_EQ(err, ErrNotFound) << err.message();
    ASSERT_FALSE(db->Set("k", std::string_view("after"), {}));

    // While the server is down every call fails with the connect error, and
    // the store comes back with the server.
    // A large value sent to a dead peer: the write fails with an error
    // (not a SIGPIPE that ends the process).
    server.Stop();
    const std::string big(8 << 20, 'x');
    EXPECT_TRUE(db->Set("big", std::string_view(big), {}));
    err = db->Get("k", {}, &got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("refused"), std::string::npos) << err.message();
    ASSERT_TRUE(server.Start());
    err = db->Set("k", std::string_view("back"), {});
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(db->Get("k", {}, &got));
    EXPECT_EQ(got, "back");
  }
}

// Replies that a Redis server does not give for these commands, but that a
// proxy or another server speaking the protocol may.
TEST(RedisReplies, KindsThatAreNotExpected) {
  const std::string inRange1 = "$4\r\nns.b\r\n", inRange2 = "$4\r\nns.a\r\n";
  struct Case {
    std::string name;
    bool list;                          // List({"ns"}) rather than Get("k", {"ns"})
    std::string reply;                  // the raw reply text
    std::string errorPart;              // empty: no error expected
    bool notFound;                      // ErrNotFound expected
    std::vector<std::string> wantKeys;  // for a listing without error
  };
  const std::vector<Case> cases = {
      {"integer to GET", false, ":1\r\n", "not a byte string", false, {}},
      {"status to GET", false, "+OK\r\n", "not a byte string", false, {}},
      {"array to GET", false, "*1\r\n$1\r\na\r\n", "not a byte string", false, {}},
      {"integer to KEYS", true, ":3\r\n", "", true, {}},
      {"nil to KEYS", true, "$-1\r\n", "", true, {}},
      {"error to KEYS", true, "-ERR unknown command 'KEYS'\r\n", "ERR unknown command 'KEYS'", false, {}},
      {"integer key", true, "*2\r\n" + inRange1 + ":5\r\n", "not a byte string", false, {}},
      // An out-of-range key early in the reply hides nothing after it, and
      // reply order is kept.
      {"order kept", true, "*5\r\n$5\r\nns.~y\r\n" + inRange1 + "$2\r\nzz\r\n" + inRange2 + "$3\r\nns.\r\n", "",
       false, {"ns.b", "ns.a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    std::unique_ptr<DB> db;
    ASSERT_FALSE(storage::redis::NewRedis(server.addr(), "", "", &db));
    Error err;
    std::vector<std::string> keys{"kept"};
    std::string got;
    if (c.list)
      err = db->List({"ns"}, {}, &keys);
    else
      err = db->Get("k", {"ns"}, &got);
    if (c.notFound) {
      EXPECT_EQ(err, ErrNotFound) << err.message();
    } else if (!c.errorPart.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.wantKeys.begin(), c.wantKeys.end());
    EXPECT_EQ(keys, want);  // appended only on success, nothing on failure
  }
}

// A server that stalls (SIGSTOP) with many calls written to it: those calls
// wait, as no read limit is set, and nothing else is sent meanwhile; an
// asynchronous call has returned before its completion runs, and a store
// on another server goes on working. Then one of three ends:
// - resumed: each call gets its own reply;
// - dropped (the server dies): exactly the calls in flight fail, and the
//   calls after them share one new connection and succeed;
// - closed (asynchronous calls only, as Close is never concurrent with a
//   blocking one): every completion runs with ErrClosed, and so does that of
//   a call made after Close, before the call returns.
TEST(RedisPipeline, StalledServerThenResumedDroppedOrClosed) {
  SKIP_WITHOUT_REDIS_SERVER();
  using namespace std::chrono_literals;
  constexpr auto kBound = 60s;  // only against hanging
  PrivateRedis otherServer("pw-" + testsupport::RandomToken());
  ASSERT_TRUE(otherServer.Start());
  std::unique_ptr<DB> other;
  ASSERT_FALSE(storage::redis::NewRedis(otherServer.addr(), "", otherServer.pass(), &other));

  enum class End { kResumed, kDropped, kClosed };
  struct Case {
    std::string name;
    bool async;
    End end;
  };
  const std::vector<Case> cases = {
      {"blocking, resumed", false, End::kResumed}, {"blocking, dropped", false, End::kDropped},
      {"async, resumed", true, End::kResumed},     {"async, dropped", true, End::kDropped},
      {"async, closed", true, End::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kCalls = 32;
    // Declared before the store: its completions write here until it is gone.
    std::vector<Error> errs(kCalls);
    std::vector<std::string> got(kCalls);
    redistest::Completions answered;
    std::vector<std::thread> callers;
    PrivateRedis server("pw-" + testsupport::RandomToken());
    ASSERT_TRUE(server.Start());
    std::unique_ptr<DB> db;
    ASSERT_FALSE(storage::redis::NewRedis(server.addr(), "", server.pass(), &db));
    for (int i = 0; i < kCalls; ++i)
      ASSERT_FALSE(db->Set("k" + std::to_string(i), std::string_view("v" + std::to_string(i)), {}));

    server.Signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);  // until it has stopped
    for (int i = 0; i < kCalls; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (!c.async) {
        callers.emplace_back([&, i, key] {
          errs[i] = db->Get(key, {}, &got[i]);
          answered.Add();
        });
        continue;
      }
      db->GetAsync(key, {}, &got[i], [&, i](Error err) {
        errs[i] = std::move(err);
        answered.Add();
      });
      EXPECT_EQ(answered.count(), 0) << "call " << i << " was answered before GetAsync returned";
    }
    // The test thread, and another store, go on meanwhile.
    ASSERT_FALSE(other->Set("k", std::string_view(c.name), {}));
    std::string otherGot;
    ASSERT_FALSE(other->Get("k", {}, &otherGot));
    EXPECT_EQ(otherGot, c.name);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answered.count(), 0) << "a stalled server answered";

    switch (c.end) {
      case End::kResumed:
        server.Signal(SIGCONT);
        break;
      case End::kDropped:
        server.Stop();  // killed while stopped: the connection drops
        break;
      case End::kClosed:
        ASSERT_FALSE(db->Close());
        break;
    }
    const bool all = answered.WaitFor(kCalls, kBound);
    if (!all) server.Stop();  // the blocking calls fail and return: no hang
    for (auto& t : callers) t.join();
    ASSERT_TRUE(all) << answered.count() << " of " << kCalls << " calls answered";
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      switch (c.end) {
        case End::kResumed:
          EXPECT_FALSE(errs[i]) << errs[i].message();
          EXPECT_EQ(got[i], "v" + std::to_string(i));
          break;
        case End::kDropped:
          EXPECT_TRUE(errs[i]) << "in flight on the dropped connection, and succeeded";
          EXPECT_NE(errs[i], ErrNotFound);
          EXPECT_NE(errs[i], storage::ErrClosed);
          break;
        case End::kClosed:
          EXPECT_EQ(errs[i], storage::ErrClosed) << errs[i].message();
          break;
      }
    }

    if (c.end == End::kClosed) {
      bool ran = false;
      Error late;
      std::string v;
      db->GetAsync("k0", {}, &v, [&](Error err) {
        late = std::move(err);
        ran = true;
      });
      EXPECT_TRUE(ran) << "a call after Close was not answered at once";
      EXPECT_EQ(late, storage::ErrClosed) << late.message();
      server.Signal(SIGCONT);
    }
    if (c.end != End::kDropped) continue;

    // The calls after the drop, on a fresh server: one new connection for
    // all of them.
    ASSERT_TRUE(server.Start());
    RawClient raw(server.addr(), server.pass());
    auto connections = [&] {
      auto r = raw.Do({"INFO", "stats"});
      if (!r || r->type != REDIS_REPLY_STRING) return -1;
      std::string info(r->str, r->len);
      const std::string field = "total_connections_received:";
      size_t at = info.find(field);
      return at == std::string::npos ? -1 : std::stoi(info.substr(at + field.size()));
    };
    const int before = connections();
    ASSERT_GE(before, 1);
    redistest::Completions after;
    std::vector<Error> afterErrs(kCalls);
    std::vector<std::string> afterGot(kCalls);
    callers.clear();
    for (int i = 0; i < kCalls; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (c.async) {
        db->GetAsync(key, {}, &afterGot[i], [&, i](Error err) {
          afterErrs[i] = std::move(err);
          after.Add();
        });
      } else {
        callers.emplace_back([&, i, key] {
          afterErrs[i] = db->Get(key, {}, &afterGot[i]);
          after.Add();
        });
      }
    }
    const bool allAfter = after.WaitFor(kCalls, kBound);
    if (!allAfter) server.Stop();
    for (auto& t : callers) t.join();
    db.reset();  // declared before the records of these calls: it goes first
    ASSERT_TRUE(allAfter) << after.count() << " of " << kCalls << " calls answered";
    for (const Error& e : afterErrs) EXPECT_EQ(e, ErrNotFound) << e.message();  // a fresh server
    EXPECT_EQ(connections() - before, 1);
  }
}

// Close with a call waiting on a new connection whose "AUTH" a stalled
// server never answers (past the start-up window that exchange has no
// deadline): Close must still answer the call with ErrClosed, and the
// store must go without waiting for the server. Without a password the
// dial ends at the TCP connect, which a stopped server's backlog completes.
TEST(RedisPipeline, CloseAnswersCallsWaitingOnAStalledReconnect) {
  SKIP_WITHOUT_REDIS_SERVER();
  using namespace std::chrono_literals;
  for (bool withPass : {false, true}) {
    SCOPED_TRACE(withPass ? "with a password" : "without a password");
    redistest::Completions answered;
    Error got;
    std::string value;
    PrivateRedis server(withPass ? "pw-" + testsupport::RandomToken() : "");
    ASSERT_TRUE(server.Start());
    std::unique_ptr<DB> db;
    ASSERT_FALSE(storage::redis::NewRedis(server.addr(), "", server.pass(), &db));
    std::vector<std::string> keys;
    ASSERT_FALSE(db->List({}, {}, &keys));  // the start-up window is over
    ASSERT_TRUE(server.Start());            // the idle connection ends
    std::this_thread::sleep_for(200ms);     // and the store has seen it end
    server.Signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);
    db->GetAsync("k", {}, &value, [&](Error err) {
      got = std::move(err);
      answered.Add();
    });
    std::this_thread::sleep_for(300ms);  // dialled, "AUTH" sent
    EXPECT_EQ(answered.count(), 0);
    EXPECT_FALSE(db->Close());
    EXPECT_TRUE(answered.WaitFor(1, 10s)) << "Close left the call waiting on the stalled server";
    server.Signal(SIGCONT);  // so that the store goes in any case
    ASSERT_TRUE(answered.WaitFor(1, 10s));
    EXPECT_EQ(got, storage::ErrClosed) << got.message();
  }
}

// The start-up exchanges have a deadline: a server that accepts and never
// answers fails the "AUTH" of construction (with an error naming the
// address), or the first List (with ErrStartDeadline), within about 10 s.
TEST(RedisStartup, SilentServerMissesTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string pass;
  };
  const std::vector<Case> cases = {{"AUTH", "some-pass"}, {"first List", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer silent({}, true);  // reads commands, answers none
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<DB> db;
    Error err = storage::redis::NewRedis(silent.addr(), "", c.pass, &db);
    if (!c.pass.empty()) {
      EXPECT_FALSE(db);
    } else {
      ASSERT_FALSE(err) << err.message();
      std::vector<std::string> keys;
      err = db->List({"access"}, {}, &keys);
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    if (c.pass.empty()) {
      EXPECT_EQ(err, storage::ErrStartDeadline);  // the service names the address
    } else {
      EXPECT_EQ(err.message(), "redis " + silent.addr() + ": no answer within 10s at start");
    }
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
  }
}

}  // namespace
