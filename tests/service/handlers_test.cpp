// Registration and authorization through real HTTP against an in-process
// service, including the failure paths of the store and the random source.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "platform/uuid.h"
#include "platform/workers.h"
#include "service/fixture.h"
#include "support/support.h"

using namespace servicetest;
using testsupport::Get;
using testsupport::Post;
using testsupport::RawRequest;

namespace {

// The service owns the store; the plain pointer lets a test steer and inspect it, and is valid
// only as long as svc lives.
struct Live {
  FlakyStore* store;
  std::unique_ptr<LiveService> svc;
  int port() const { return svc->port(); }
};

// mayBlock is set before the service starts, so every request sees the same choice between calling
// the store directly and going through a worker.
Live start(bool mayBlock = false) {
  auto store = std::make_unique<FlakyStore>();
  store->mayBlock = mayBlock;
  FlakyStore* raw = store.get();
  return Live{raw, std::make_unique<LiveService>(std::move(store))};
}

std::string stored(FlakyStore* s, std::string_view key, std::string_view ns) {
  std::string v;
  return s->inner.Get(key, {ns}, &v) ? "<none>" : v;
}

// Version 4 UUIDs in lower case: the third group starts with 4, the fourth with 8, 9, a or b, 36
// characters in all.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A missing header makes at() throw, which fails the test too.
void expectErrorReply(const testsupport::Response& r, int code, const std::string& msg) {
  EXPECT_EQ(r.status, code);
  EXPECT_EQ(r.body, msg + "\n");
  EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
}

}  // namespace

TEST(Register, PageForAnyMethod) {
  Live l = start();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = RawRequest(l.port(), std::string(method) + " /users/register HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body.size(), 245u);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.body.substr(0, 13), "\n      <html>");
    EXPECT_EQ(r.body.substr(r.body.size() - 4), "   \n");
  }
}

// The identifier is read again after the 409, because a second registration that overwrote it
// would cut alice off from the access value stored under the old one.
TEST(Register, SubmitStoresOneIdentifierAndRefusesTheSecond) {
  Live l = start();
  auto r = Post(l.port(), "/users/submit", "username=alice");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  std::string id = stored(l.store, "users", "alice");
  EXPECT_TRUE(std::regex_match(id, kUUID)) << id;

  expectErrorReply(Post(l.port(), "/users/submit", "username=alice"), 409, "user already exists");
  EXPECT_EQ(stored(l.store, "users", "alice"), id);
}

TEST(Register, SubmitNeedsExactlyPost) {
  Live l = start();
  expectErrorReply(Get(l.port(), "/users/submit?username=x"), 404, "404 page not found");
  // Method names are case-sensitive, so "post" is as unknown here as GET and gets the same 404.
  auto r = RawRequest(l.port(), "post /users/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 10\r\n\r\nusername=x");
  expectErrorReply(r, 404, "404 page not found");
  EXPECT_EQ(stored(l.store, "users", "x"), "<none>");
}

// A urlencoded body beats the query, the query beats a multipart body, and either is used when it
// is the only one with the field. Values are decoded: "e+v%21" registers "e v!". All cases share
// one service, so each must register a name of its own or it would get 409.
TEST(Register, WhichFieldWins) {
  Live l = start();
  const std::string boundary = "XyZ";
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\ncarol\r\n--XyZ--\r\n";
  struct Case {
    std::string target, body, type, registered;
  } cases[] = {
      {"/users/submit?username=bob", "username=alice", "application/x-www-form-urlencoded", "alice"},
      {"/users/submit?username=bob2", multipart, "multipart/form-data; boundary=XyZ", "bob2"},
      {"/users/submit", multipart, "multipart/form-data; boundary=XyZ", "carol"},
      {"/users/submit?username=dave", "", "application/x-www-form-urlencoded", "dave"},
      {"/users/submit", "username=e+v%21", "application/x-www-form-urlencoded", "e v!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(l.port(), c.target, c.body, c.type).status, 200) << c.target;
    EXPECT_NE(stored(l.store, "users", c.registered), "<none>") << c.registered;
  }
}

TEST(Register, EmptyNameIsAName) {
  Live l = start();
  EXPECT_EQ(Post(l.port(), "/users/submit", "").status, 200);
  EXPECT_NE(stored(l.store, "users", ""), "<none>");
  // This body has no username field either, so it means the same empty name, which is now taken.
  EXPECT_EQ(Post(l.port(), "/users/submit", "other=1").status, 409);
}

TEST(Register, LookupFailureIsNotAFreeName) {
  Live l = start();
  ASSERT_EQ(Post(l.port(), "/users/submit", "username=alice").status, 200);
  std::string id = stored(l.store, "users", "alice");
  // The failure matches on the key alone, so the lookup of every user fails from here on. Alice
  // must not get 409 nor bob 200, as the service cannot know whether either name is free. The
  // field is a plain string without a lock: change it only while no request is under way.
  l.store->failGetKey = "users";
  expectErrorReply(Post(l.port(), "/users/submit", "username=alice"), 500, "internal server error");
  expectErrorReply(Post(l.port(), "/users/submit", "username=bob"), 500, "internal server error");
  EXPECT_EQ(stored(l.store, "users", "alice"), id);
  EXPECT_EQ(stored(l.store, "users", "bob"), "<none>");
}

TEST(Register, RefusedWriteIsReported) {
  Live l = start();
  l.store->failSetKey = "users";
  expectErrorReply(Post(l.port(), "/users/submit", "username=alice"), 500, "internal server error");
  EXPECT_EQ(stored(l.store, "users", "alice"), "<none>");
}

// Follows the chain of records: users/alice holds the identifier, access/identifier holds the
// value handed out, and token/value holds a second, different UUID.
TEST(Authorize, FirstCallCreatesLaterCallsRead) {
  Live l = start();
  ASSERT_EQ(Post(l.port(), "/users/submit", "username=alice").status, 200);
  std::string id = stored(l.store, "users", "alice");
  auto r = Get(l.port(), "/authorize/alice");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["content-length"], "36");
  EXPECT_TRUE(std::regex_match(r.body, kUUID)) << r.body;
  EXPECT_EQ(stored(l.store, "access", id), r.body);
  std::string token = stored(l.store, "token", r.body);
  EXPECT_TRUE(std::regex_match(token, kUUID));
  EXPECT_NE(token, r.body);

  // Creation is over at this point, so other spellings of the path, a query string or a POST must
  // give the same value without a single further Set.
  int setsBefore = l.store->sets;
  for (const char* target : {"/authorize/alice", "/authorize/alice/", "//authorize/./alice", "/authorize/alice?x=1"})
    EXPECT_EQ(Get(l.port(), target).body, r.body) << target;
  EXPECT_EQ(Post(l.port(), "/authorize/alice", "").body, r.body);
  EXPECT_EQ(l.store->sets, setsBefore);
}

TEST(Authorize, ErrorAnswers) {
  Live l = start();
  // The name "{}" is refused at registration: /authorize/{} reaches the
  // route's own wildcard node, which records no name.
  expectErrorReply(Post(l.port(), "/users/submit", "username=%7B%7D"), 400, "invalid user name");
  expectErrorReply(Get(l.port(), "/authorize/bob"), 403, "unknown user");
  expectErrorReply(Get(l.port(), "/authorize/%7B%7D"), 403, "no user");
  expectErrorReply(Get(l.port(), "/authorize/{}"), 403, "no user");
  ASSERT_EQ(Post(l.port(), "/users/submit", "username=alice").status, 200);
  // Alice is registered and named in the path, yet a request that brings a header of this name
  // itself is answered as if it named no user.
  expectErrorReply(RawRequest(l.port(), "GET /authorize/alice HTTP/1.1\r\nHost: x\r\n__Wildcard_Value__: alice\r\n\r\n"),
                   403, "no user");
  // An empty name, an extra segment, an encoded slash and a capital letter all miss the route, so
  // they get 404 and not one of the 403 answers.
  for (const char* target : {"/", "/authorize", "/authorize/", "/authorize/alice/extra", "/authorize/a%2Fb", "/Users/register"})
    expectErrorReply(Get(l.port(), target), 404, "404 page not found");
  EXPECT_EQ(l.store->sets, 1);  // alice's registration, nothing else
}

TEST(Authorize, ReadFailureCreatesNothing) {
  Live l = start();
  ASSERT_EQ(Post(l.port(), "/users/submit", "username=alice").status, 200);
  // The user lookup still succeeds; only the read of the access record fails. Taking that for "no
  // record yet" would create a second value for a user who may already have one.
  l.store->failGetKey = "access";
  expectErrorReply(Get(l.port(), "/authorize/alice"), 403, "no oauth for user");
  // A store that reports a missing record with an error of its own text,
  // not the shared value, is not "missing" either.
  l.store->getError = storage::Error::New("not found");
  expectErrorReply(Get(l.port(), "/authorize/alice"), 403, "no oauth for user");
  // FlakyStore counts a Set before it decides to refuse it, so 1 means that no write was even
  // tried after the registration.
  EXPECT_EQ(l.store->sets, 1);
}

// Creation takes two writes, and either may be refused. With "token" failing, the missing access
// record shows that the token must be stored first: the other way round, a value without a token
// would stay behind and be handed out by later calls.
TEST(Authorize, RefusedWriteHandsOutNothing) {
  for (const char* failing : {"token", "access"}) {
    Live l = start();
    ASSERT_EQ(Post(l.port(), "/users/submit", "username=alice").status, 200);
    std::string id = stored(l.store, "users", "alice");
    l.store->failSetKey = failing;
    expectErrorReply(Get(l.port(), "/authorize/alice"), 500, "internal server error");
    EXPECT_EQ(stored(l.store, "access", id), "<none>") << failing;
    // With the store working again the same user gets a value, and its token record exists, so the
    // failed attempt blocks nothing.
    l.store->failSetKey = "";
    auto r = Get(l.port(), "/authorize/alice");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_match(stored(l.store, "token", r.body), kUUID));
  }
}

TEST(Abandoned, RandomSourceFailureDropsTheConnectionOnly) {
  // Covers the handler both with direct store calls and with calls made on a worker.
  for (bool mayBlock : {false, true}) {
    Live l = start(mayBlock);
    platform::SetRandomFailureForTesting(true);
    auto r = Post(l.port(), "/users/submit", "username=alice");
    // The switch affects the whole process, so it is turned off before any check and before the
    // next request needs an identifier.
    platform::SetRandomFailureForTesting(false);
    EXPECT_EQ(r.status, 0) << "expected no response, got " << r.raw;
    EXPECT_EQ(r.raw, "");
    EXPECT_EQ(stored(l.store, "users", "alice"), "<none>");
    // A 200 shows two things: the server survived the dropped request, and the name was still
    // free, as otherwise this would be 409.
    EXPECT_EQ(Post(l.port(), "/users/submit", "username=alice").status, 200);
  }
}

// Of 32 overlapping registrations one gets 200 and 31 get 409; then 32 overlapping first
// authorizations all get 200 with one and the same value. std::launch::async gives each request a
// thread at once; a deferred call would run only at get(), one after the other.
TEST(Concurrency, OverlappingRequestsCreateOnce) {
  for (bool mayBlock : {false, true}) {
    Live l = start(mayBlock);
    constexpr int kClients = 32;
    std::vector<std::future<testsupport::Response>> submits;
    for (int i = 0; i < kClients; ++i)
      submits.push_back(std::async(std::launch::async, [&] { return Post(l.port(), "/users/submit", "username=zed"); }));
    int ok = 0, conflict = 0;
    for (auto& f : submits) {
      int s = f.get().status;
      ok += s == 200;
      conflict += s == 409;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, kClients - 1);

    std::vector<std::future<testsupport::Response>> auths;
    for (int i = 0; i < kClients; ++i)
      auths.push_back(std::async(std::launch::async, [&] { return Get(l.port(), "/authorize/zed"); }));
    std::set<std::string> values;
    for (auto& f : auths) {
      auto r = f.get();
      EXPECT_EQ(r.status, 200);
      values.insert(r.body);
    }
    EXPECT_EQ(values.size(), 1u);
  }
}

// The store as another service process on it sees it: every Create finds
// that the other process has just stored the record (after this one's
// lookup found nothing), with a value of its own.
class RivalStore : public FlakyStore {
 public:
  // The rival's write goes to the inner map and so is not counted in sets. Its value names the
  // record: "rival users" for a registration, "rival access" for an authorization. The inherited
  // Create then meets a record that is already there.
  storage::Error Create(std::string_view key, std::string_view value, storage::Parts ns) override {
    (void)inner.Set(key, "rival " + std::string(key), ns);
    return FlakyStore::Create(key, value, ns);
  }
};

TEST(Rival, TheRecordStoredFirstStands) {
  auto owned = std::make_unique<RivalStore>();
  RivalStore* store = owned.get();
  LiveService svc(std::move(owned));
  // Registration: the other process's user won the name.
  expectErrorReply(Post(svc.port(), "/users/submit", "username=alice"), 409, "user already exists");
  EXPECT_EQ(stored(store, "users", "alice"), "rival users");
  // First authorization: the other process's access value is the one
  // handed out, now and later; the token record written here for the value
  // that lost is left behind, and nothing else is written.
  ASSERT_FALSE(store->inner.Set("users", "u1", {"bob"}));
  // The first pass finds no access record, tries to create one and loses; the second simply reads
  // the rival's. Over both passes the count may grow by one, the token written for the losing
  // value.
  int setsBefore = store->sets;
  for (int i = 0; i < 2; ++i) {
    auto r = Get(svc.port(), "/authorize/bob");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "rival access");
  }
  EXPECT_EQ(stored(store, "access", "u1"), "rival access");
  EXPECT_EQ(store->sets, setsBefore + 1);
  // No token is made up for a value that this service did not create.
  EXPECT_EQ(stored(store, "token", "rival access"), "<none>");
}

// A store that blocks every Get until released.
class StuckStore : public FlakyStore {
 public:
  std::promise<void> release;
  // Initialized from release, so it must be declared after it. A shared future lets any number of
  // threads wait for the one release, and later calls pass at once.
  std::shared_future<void> released = release.get_future().share();
  storage::Error Get(std::string_view key, storage::Parts ns, std::string* value) override {
    released.wait();
    return FlakyStore::Get(key, ns, value);
  }
};

TEST(Dispatch, StuckStoreDoesNotHoldOtherRoutes) {
  auto store = std::make_unique<StuckStore>();
  StuckStore* raw = store.get();
  // Without this the service would call the store directly, and the waiting Gets could hold the
  // fixture's two I/O threads, and every other route with them.
  raw->mayBlock = true;
  LiveService svc(std::move(store));
  // More stuck requests than the worker pool has threads (its bound on
  // this machine, from its usable cores): every worker is held and the
  // rest queue behind them, and the routes that need no store still answer.
  const int kStuck = platform::WorkerPool::DefaultThreads(platform::UsableCores()) + 4;
  const std::string get = "GET /authorize/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::future<testsupport::Response>> stuck;
  for (int i = 0; i < kStuck; ++i)
    stuck.push_back(std::async(std::launch::async, [&] { return RawRequest(svc.port(), get, std::chrono::minutes(2)); }));
  // Until each is on a worker or queued for one (a bound only for a broken
  // server).
  auto placed = [&] { return svc.http().WorkerThreads() + static_cast<int>(svc.http().WorkerQueued()); };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       placed() != kStuck && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The checks up to the release are EXPECTs on purpose of order: leaving the test early would
  // skip the release, and the pending requests would have to run into their two-minute limit.
  EXPECT_EQ(placed(), kStuck);
  EXPECT_GT(svc.http().WorkerQueued(), 0u) << "every worker is held";
  EXPECT_EQ(Get(svc.port(), "/users/register").status, 200);
  EXPECT_EQ(Get(svc.port(), "/nothing").status, 404);
  // Has to come before the answers are collected, since none can arrive earlier. User x was never
  // registered, so each one is then a 403.
  raw->release.set_value();
  for (auto& f : stuck) EXPECT_EQ(f.get().status, 403);
}
