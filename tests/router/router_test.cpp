#include "router/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace router {
namespace {

// The wildcard values a request holds as Params reads them: those of a
// header under exactly WildcardHeader, then the recorded ones.
std::vector<std::string> wildcardValues(const http::Request& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < r.header.CountExact(WildcardHeader); ++i)
    out.emplace_back(r.header.ValueExact(WildcardHeader, i));
  out.insert(out.end(), r.wildcards.begin(), r.wildcards.end());
  return out;
}

// A handler that answers with its name and keeps the wildcard values it saw,
// so a test can tell which route ran and what it was given.
http::Handler named(std::string name, std::vector<std::string>* seen) {
  return [name, seen](http::ResponseWriter& w, http::Request& r) {
    if (seen) *seen = wildcardValues(r);
    w.Write(name);
  };
}

TEST(NextPathSegment, SplitsTheCleanedPath) {
  struct Case {
    std::string p, key, following;
  };
  const std::vector<Case> cases = {
      {"authorize/{}", "authorize", "/{}"},
      {"/{}", "{}", "/"},
      {"/authorize//bob/", "authorize", "/bob"},
      {"/a/../b", "b", "/"},
      {"/", "", "/"},
      {"", "", "/"},
      {"a/b/c", "a", "/b/c"},
      {"/../../x/./y/", "x", "/y"},
      {"//", "", "/"},
  };
  for (const Case& c : cases) {
    pathSegment s = nextPathSegment(c.p);
    EXPECT_EQ(s.key, c.key) << "p=" << c.p;
    EXPECT_EQ(s.following, c.following) << "p=" << c.p;
  }
}

// One router holding the service's routes and a few more that show the
// wildcard rules: precedence (exact, then "{}", then "{}{}"), no going back
// after a dead end, nesting order, and the doubled wildcard.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wc(Wildcard);
    const std::string rest = wc + wc;
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"authorize/" + wc, "authorize"},
        {"users/register", "register"},
        {"users/submit", "submit"},
        {"files/" + rest, "files"},
        {"n/" + wc + "/x/" + wc, "nested"},
        {"p/exact/z", "exact"},
        {"p/" + wc + "/w", "wild"},
        {"p/" + rest, "rest"},
        {"d/" + rest + "/x", "deep"},
    };
    for (size_t i = 0; i < routes.size(); ++i) {
      ASSERT_TRUE(r_.Add(routes[i].first, named(routes[i].second, &seen_), static_cast<int>(i)).ok())
          << routes[i].first;
      numbers_[routes[i].second] = static_cast<int>(i);
    }
  }

  Router r_;
  std::map<std::string, int> numbers_;  // route numbers by handler name
  std::vector<std::string> seen_;
};

TEST_F(RouterTest, RoutesPaths) {
  struct Case {
    std::string path;
    std::string handler;  // "" for the 404 reply
    std::vector<std::string> values;
    std::string clientHeader = "";  // a __wildcard_value__ value sent by the client
  };
  // Paths are as the HTTP layer hands them over: decoded, without the query
  // (so /authorize/%7B%7D arrives as /authorize/{}, /authorize/a%2Fb as
  // /authorize/a/b, /authorize/bob?x=1 as /authorize/bob).
  const std::vector<Case> cases = {
      {"/authorize/bob", "authorize", {"bob"}},
      {"/authorize/bob/", "authorize", {"bob"}},
      {"/authorize//bob", "authorize", {"bob"}},
      {"//authorize/./bob", "authorize", {"bob"}},
      {"authorize/bob", "authorize", {"bob"}},
      {"/authorize/Bob%20X", "authorize", {"Bob%20X"}},
      {"/authorize/bob/extra", "", {}},
      {"/authorize", "", {}},
      {"/authorize/", "", {}},
      {"/", "", {}},
      {"", "", {}},
      {"/authorize/{}", "authorize", {}},
      {"/authorize/bob", "authorize", {"evil", "bob"}, "evil"},
      {"/authorize/a/b", "", {}},
      {"/authorize/..", "", {}},
      {"/authorize/x/..", "", {}},
      {"/../users/register", "register", {}},
      {"/users/register", "register", {}},
      {"/users/submit", "submit", {}},
      {"/Users/register", "", {}},
      {"/users", "", {}},
      {"/users/register/x", "", {}},
      // The doubled wildcard takes one segment and accepts the rest.
      {"/files/a/b/c", "files", {"a"}},
      {"/files/a", "files", {"a"}},
      {"/files", "files", {}},
      {"/files/", "files", {}},
      // Nested wildcards record in path order.
      {"/n/a/x/b", "nested", {"a", "b"}},
      {"/n/a/x/b", "nested", {"c", "a", "b"}, "c"},
      {"/n/a/x", "", {}},
      // The first child that exists decides; a dead end below it is final.
      {"/p/exact/z", "exact", {}},
      {"/p/exact/w", "", {}},
      {"/p/q/w", "wild", {"q"}},
      {"/p/q/zz", "", {}},
      {"/p/q", "", {}},
      {"/p", "rest", {}},
      // A doubled wildcard child without a handler of its own matches nothing.
      {"/d/q", "", {}},
      {"/d", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path=" + c.path + " clientHeader=" + c.clientHeader);
    http::Request req;
    req.path = c.path;
    // Clients' header names arrive canonicalised, whatever their letter case.
    if (!c.clientHeader.empty()) req.header.Add("__WILDCARD_Value__", c.clientHeader);
    http::Response w;
    seen_ = {"not called"};
    r_.ServeHTTP(w, req);
    // The route chosen, in the request as for the body policy.
    const int number = c.handler.empty() ? -1 : numbers_.at(c.handler);
    EXPECT_EQ(req.route, number);
    EXPECT_EQ(r_.RouteOf(c.path), number);
    if (c.handler.empty()) {
      EXPECT_EQ(w.status(), 404);
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(seen_, std::vector<std::string>{"not called"});
    } else {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body(), c.handler);
      EXPECT_EQ(seen_, c.values);
    }
  }
}

// Addressable tells exactly which names come back out of a wildcard as
// themselves: each case is also sent through the route authorize/{} (in
// the decoded form in which any escaping of the name arrives).
TEST_F(RouterTest, AddressableIsWhatTheWildcardRecords) {
  struct Case {
    std::string s;
    bool addressable;
  };
  const std::vector<Case> cases = {
      {"al4", true},     {".al4", true},  {"al4.", true},     {"..al4", true},  {"al4..", true},
      {"...", true},     {"a b", true},   {"%2F", true},      {"{}{}", true},   {"{", true},
      {"a\\b", true},   {"\x01", true},  {"", false},        {".", false},     {"..", false},
      {"./al4", false},  {"al4/", false}, {"/al4", false},    {"a/b", false},   {"x/../al4", false},
      {"al4/.", false},  {"//", false},   {"/", false},       {"../al4", false}, {"{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("s=" + c.s);
    EXPECT_EQ(Addressable(c.s), c.addressable);
    http::Request req;
    req.path = "/authorize/" + c.s;
    http::Response w;
    seen_ = {"not called"};
    r_.ServeHTTP(w, req);
    const bool recordedAsItself = w.body() == "authorize" && seen_ == std::vector<std::string>{c.s};
    EXPECT_EQ(recordedAsItself, c.addressable) << "handler " << w.body() << ", " << seen_.size() << " values";
  }
}

TEST_F(RouterTest, LookupGivesARecordingHandler) {
  EXPECT_FALSE(r_.t->Lookup("/authorize/bob/extra"));
  http::Handler h = r_.t->Lookup("/n/a/x/b");
  ASSERT_TRUE(h);
  // The handler records on every call, each time on the request it is given.
  for (int i = 0; i < 2; ++i) {
    http::Request req;
    req.header.Add(WildcardHeader, "pre");
    http::Response w;
    h(w, req);
    EXPECT_EQ(w.body(), "nested");
    EXPECT_EQ(seen_, (std::vector<std::string>{"pre", "a", "b"}));
  }
  // Without a wildcard match, nothing is recorded.
  http::Handler plain = r_.t->Lookup("/files");
  ASSERT_TRUE(plain);
  http::Request req;
  http::Response w;
  plain(w, req);
  EXPECT_EQ(w.body(), "files");
  EXPECT_TRUE(seen_.empty());
}

TEST(Router, ConcurrentRequestsKeepTheirOwnValues) {
  // Lookups share no state between threads: each request sees exactly its
  // own segments, however long they are.
  Router r;
  const std::string wc(Wildcard);
  ASSERT_TRUE(r.Add("n/" + wc + "/x/" + wc, [](http::ResponseWriter& w, http::Request& req) {
                 for (const std::string& v : wildcardValues(req)) w.Write(v + "|");
               }).ok());
  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t, &failures] {
      http::Request req;
      http::Response w;
      for (int i = 0; i < 2000; ++i) {
        const std::string a = "a" + std::to_string(t) + "_" + std::to_string(i);
        const std::string b = std::string(static_cast<size_t>(i % 40), 'b') + std::to_string(t);
        req.Reset();
        w.Reset();
        req.path = "/n/" + a + "/x/" + b;
        r.ServeHTTP(w, req);
        if (w.body() != a + "|" + b + "|") ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST(Insert, OccupiedPath) {
  Router r = New();
  ASSERT_TRUE(r.Add("users/register", named("first", nullptr)).ok());
  ASSERT_TRUE(r.Add("/", named("root", nullptr)).ok());
  // Every spelling of an existing pattern names the same node.
  for (std::string pattern : {"users/register", "/users/register", "users//register/",
                              "/x/../users/./register", "/"}) {
    platform::Error err = r.Add(pattern, named("second", nullptr));
    EXPECT_EQ(err.message(), "occupied path") << pattern;
  }
  // The tree stays as it was.
  http::Request req;
  req.path = "/users/register";
  http::Response w;
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.body(), "first");
}

TEST(Params, CopiesTheRecordedValues) {
  struct Case {
    std::vector<std::string> header;
    int vars;              // number of variables in toSet
    int nullAt;            // position of a null reference, or -1
    std::string err;       // "" for no error
    std::vector<std::string> want;  // the variables afterwards ("-" untouched)
  };
  const std::vector<Case> cases = {
      {{}, 0, -1, "", {}},
      {{}, 1, -1, "missing params", {"-"}},
      {{"a", "b"}, 1, -1, "missing params", {"-"}},
      {{"a"}, 2, -1, "missing params", {"-", "-"}},
      {{"a", "b"}, 2, -1, "", {"a", "b"}},
      {{"a", ""}, 2, -1, "empty params", {"a", "-"}},
      {{"", "b"}, 2, -1, "empty params", {"-", "-"}},
      {{"a", "b"}, 2, 1, "cannot set nil param", {"a", "-"}},
      {{""}, 1, 0, "empty params", {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header) + " vars=" + std::to_string(c.vars));
    http::Request req;
    for (const std::string& v : c.header) req.header.Add(WildcardHeader, v);
    std::vector<std::string> vars(static_cast<size_t>(c.vars), "-");
    std::vector<std::string*> toSet;
    for (int i = 0; i < c.vars; ++i) toSet.push_back(i == c.nullAt ? nullptr : &vars[static_cast<size_t>(i)]);
    platform::Error err = Params(req, toSet);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(vars, c.want);
    EXPECT_EQ(wildcardValues(req), c.header);  // the header is not changed
  }
  // The usual call shape: the router's recorded value.
  http::Request req;
  req.wildcards = {"bob"};
  std::string name;
  EXPECT_TRUE(Params(req, {&name}).ok());
  EXPECT_EQ(name, "bob");
  // A header a client sent comes first, ahead of the recorded values.
  req.header.Add(WildcardHeader, "evil");
  name.clear();
  EXPECT_EQ(Params(req, {&name}).message(), "missing params");
  EXPECT_EQ(name, "");
  std::string first, second;
  EXPECT_TRUE(Params(req, {&first, &second}).ok());
  EXPECT_EQ(first, "evil");
  EXPECT_EQ(second, "bob");
}

}  // namespace
}  // namespace router
