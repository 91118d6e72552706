// The pipelined network stores behind a proxy that spoils some of the
// server's replies (sent twice, a stale one sent unasked, one of the wrong
// kind) while 64 clients authorize users whose access values were recorded
// first, register fresh names and register taken ones again. An answer may
// fail (500, or the 403 of a failed lookup), but no 200 may carry a value
// other than that user's, no taken name may be registered again and no
// fresh name may be called taken; the store must notice the fault (it drops
// the connection, so the proxy sees a new one), and once the proxy behaves
// every user is authorized with its own value again. Through the service
// binary, on the real test servers.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <random>
#include <sstream>

#include "faults/faults.h"
#include "faults/reply_proxy.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Fault = faults::ReplyProxy::Fault;

struct Case {
  std::string kind;
  Fault fault;
  const char* name;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << "_" << c.name; }

class ReplyOrder : public ::testing::TestWithParam<Case> {};

std::string submit(const std::string& name) { return faults::SubmitRequest(name); }
std::string authorize(const std::string& name) { return faults::GetRequest("/authorize/" + name); }

// Bounds a hang, not a speed: a loaded machine under a sanitizer can take
// seconds for one answer.
constexpr auto kAnswerBound = 60s;

TEST_P(ReplyOrder, NoAnswerIsMadeFromAnotherCallsReply) {
  const Case& c = GetParam();
  faults::Upstream up = faults::UpstreamOf(c.kind);
  if (up.port == 0) GTEST_SKIP() << "no " << c.kind << " test server: run the tests through scripts/test";
  faults::ReplyProxy proxy(up.protocol, up.port);
  auto env = faults::StoreEnv(c.kind, "127.0.0.1:" + std::to_string(proxy.port()));
  for (auto& [k, v] : up.env) env[k] = v;
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);

  // Users registered and authorized while the proxy behaves: their values.
  constexpr int kUsers = 300;
  const std::string prefix = "order" + RandomToken(8);
  std::vector<std::string> names(kUsers), values(kUsers);
  std::atomic<int> setupFailed{0};
  Together(16, [&](int t) {
    for (int i = t; i < kUsers; i += 16) {
      names[i] = prefix + "u" + std::to_string(i);
      // A store call that ran out of time on a loaded machine is made again
      // (a registration that went through before it failed then finds the
      // name taken).
      Response reg, a;
      for (int k = 0; k < 20 && reg.status != 200 && (k == 0 || reg.status != 409); ++k)
        reg = RawRequest(svc->port, submit(names[i]), kAnswerBound);
      for (int k = 0; k < 20 && a.status != 200; ++k) a = RawRequest(svc->port, authorize(names[i]), kAnswerBound);
      if ((reg.status != 200 && reg.status != 409) || a.status != 200 || a.body.size() != 36) ++setupFailed;
      values[i] = a.body;
    }
  });
  ASSERT_EQ(setupFailed, 0) << "with the proxy passing replies on unchanged";
  const int connectionsBefore = proxy.accepted();

  proxy.Set(c.fault, 100);
  constexpr int kClients = 64, kPerClient = 120;
  std::mutex mu;
  std::vector<std::string> wrong;  // what went wrong, the first ones
  std::atomic<int> wrongCount{0}, authorized{0}, failed{0};
  auto bad = [&](const std::string& what) {
    std::lock_guard lock(mu);
    if (wrong.size() < 10) wrong.push_back(what);
    ++wrongCount;
  };
  const auto until = std::chrono::steady_clock::now() + 120s;  // bounds the run, not a speed
  Together(kClients, [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t));
    for (int i = 0; i < kPerClient && std::chrono::steady_clock::now() < until; ++i) {
      const int u = static_cast<int>(rng() % kUsers);
      if (i % 10 == 3) {
        Response r = RawRequest(svc->port, submit(names[u]), kAnswerBound);
        if (r.status == 200) bad("taken name " + names[u] + " registered again");
        if (r.status != 409) ++failed;
        continue;
      }
      if (i % 10 == 7) {
        const std::string fresh = prefix + "f" + std::to_string(t) + "x" + std::to_string(i);
        Response r = RawRequest(svc->port, submit(fresh), kAnswerBound);
        if (r.status == 409) bad("fresh name " + fresh + " called taken");
        if (r.status != 200) ++failed;
        continue;
      }
      Response r = RawRequest(svc->port, authorize(names[u]), kAnswerBound);
      if (r.status == 200 && r.body != values[u]) {
        bad(names[u] + " got " + r.body + ", its value is " + values[u]);
      } else if (r.status == 200) {
        ++authorized;
      } else if (r.status == 403 || r.status == 500) {
        ++failed;
      } else {
        bad(names[u] + ": status " + std::to_string(r.status) + " " + r.raw.substr(0, 200));
      }
    }
  });
  std::ostringstream seen;
  for (const auto& w : wrong) seen << "\n  " << w;
  EXPECT_EQ(wrongCount, 0) << "wrong answers, the first ones:" << seen.str();
  EXPECT_GT(proxy.faults(), 0);
  EXPECT_GT(proxy.accepted(), connectionsBefore) << "the store never dropped a connection whose replies were spoiled";
  EXPECT_GT(authorized, 0) << failed << " failed";

  // A behaving proxy again: every user gets its own value. A connection
  // spoiled just before may still fail the calls in flight on it once.
  proxy.Set(Fault::kNone);
  int recovered = 0;
  for (int i = 0; i < kUsers; ++i) {
    Response r;
    for (int attempt = 0; attempt < 20 && r.status != 200; ++attempt)
      r = RawRequest(svc->port, authorize(names[i]), kAnswerBound);
    EXPECT_EQ(r.body, values[i]) << names[i] << ": " << r.raw.substr(0, 200);
    recovered += r.status == 200 && r.body == values[i];
  }
  EXPECT_EQ(recovered, kUsers);
  EXPECT_TRUE(svc->process->Running());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplyOrder,
                         ::testing::Values(Case{"redis", Fault::kDuplicate, "Duplicated"},
                                           Case{"redis", Fault::kUnsolicited, "Unsolicited"},
                                           Case{"redis", Fault::kWrongKind, "WrongKind"},
                                           Case{"memcache", Fault::kDuplicate, "Duplicated"},
                                           Case{"memcache", Fault::kUnsolicited, "Unsolicited"},
                                           Case{"memcache", Fault::kWrongKind, "WrongKind"}),
                         [](const auto& info) { return info.param.kind + "_" + info.param.name; });

}  // namespace
