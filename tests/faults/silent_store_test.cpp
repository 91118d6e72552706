// A network store that accepts connections and then never answers. At start,
// redis has a deadline: the service exits 2 naming the address. Once
// serving, requests that need the store wait as the store's kind says
// (memcache: its 100 ms operation limit, then 500; redis: its 10 s stall
// bound), while the routes that do not touch the store keep answering:
// store calls that wait on the network never hold the threads that serve
// connections.
#include <gtest/gtest.h>

#include <thread>

#include "faults/faults.h"
#include "faults/reply_proxy.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Generous: this bounds a hang, it does not measure speed.
constexpr auto kPrompt = 2s;

void expectStorelessRoutesAnswer(int port) {
  for (int i = 0; i < 5; ++i) {
    faults::Timed reg = faults::TimedRequest(port, faults::GetRequest("/users/register"), 5s);
    EXPECT_EQ(reg.resp.status, 200);
    EXPECT_LT(reg.took, kPrompt);
    faults::Timed nf = faults::TimedRequest(port, faults::GetRequest("/no/such/route"), 5s);
    EXPECT_EQ(nf.resp.status, 404);
    EXPECT_LT(nf.took, kPrompt);
    faults::Timed get = faults::TimedRequest(port, faults::GetRequest("/users/submit"), 5s);
    EXPECT_EQ(get.resp.status, 404) << "GET /users/submit needs no store";
    EXPECT_LT(get.took, kPrompt);
  }
}

TEST(SilentStore, MemcacheTimesOutAndOtherRoutesAnswer) {
  faults::SilentServer silent;
  auto env = faults::StoreEnv("memcache", "127.0.0.1:" + std::to_string(silent.port()));
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  // Many store requests at once, more than there are cores.
  const int n = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  std::vector<std::thread> clients;
  std::vector<faults::Timed> answers(n);
  for (int i = 0; i < n; ++i)
    clients.emplace_back([&, i] {
      answers[i] = faults::TimedRequest(svc->port, faults::SubmitRequest("silent" + RandomToken()), 10s);
    });
  expectStorelessRoutesAnswer(svc->port);
  for (auto& c : clients) c.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.resp.status, 500) << a.resp.raw;
    EXPECT_LT(a.took, 5s);
  }
}

TEST(SilentStore, RedisWaitsAndOtherRoutesAnswer) {
  // A real Redis behind a proxy that, once the service has started, stops
  // passing replies on half-way through the next one of every connection
  // (the store has one per I/O thread).
  const std::string addr = Env("TW_REDIS_ADDR");
  if (addr.empty()) GTEST_SKIP() << "no redis test server: run the tests through scripts/test";
  faults::ReplyProxy proxy(faults::ReplyProxy::Protocol::kRedis, std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  auto env = faults::StoreEnv("redis", "127.0.0.1:" + std::to_string(proxy.port()));
  env["STOREPASS"] = Env("TW_REDIS_PASS");
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  proxy.Set(faults::ReplyProxy::Fault::kStall);
  const int n = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  std::vector<std::thread> clients;
  std::vector<faults::Timed> answers(n);
  for (int i = 0; i < n; ++i)
    clients.emplace_back([&, i] {
      answers[i] = faults::TimedRequest(svc->port, faults::SubmitRequest("silent" + RandomToken()), 1500ms);
    });
  std::this_thread::sleep_for(200ms);
  expectStorelessRoutesAnswer(svc->port);
  for (auto& c : clients) c.join();
  // Within the redis store's 10 s stall bound these are still waiting.
  for (const auto& a : answers) EXPECT_EQ(a.resp.status, 0) << a.resp.raw;
  EXPECT_TRUE(svc->process->Running());
}

// Silent from the first byte: the start-up exchange ("AUTH" with a
// password, else the start-up pass's listing) meets its 10 s deadline.
TEST(SilentStore, RedisAtStartExitsNamingTheAddress) {
  for (std::string pass : {"", "some-pass"}) {
    SCOPED_TRACE(pass.empty() ? "start-up pass" : "AUTH");
    faults::SilentServer silent;
    const std::string addr = "127.0.0.1:" + std::to_string(silent.port());
    auto env = faults::StoreEnv("redis", addr);
    env["STOREPASS"] = pass;
    env["PORT"] = std::to_string(FreePort());
    auto start = std::chrono::steady_clock::now();
    Process svc({TARNWICK_BIN}, env);
    int status = svc.Wait(20s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 2) << svc.Output();
    EXPECT_NE(svc.Output().find("redis " + addr + ": no answer within 10s at start"), std::string::npos)
        << svc.Output();
    EXPECT_EQ(svc.Output().find("listening on"), std::string::npos) << svc.Output();
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 15s);
  }
}

}  // namespace
