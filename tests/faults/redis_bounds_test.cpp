// The redis kind behind a proxy that breaks one reply: a bulk length far
// beyond anything the service stores ("$2000000000"), or a reply that
// stops half-way. Neither may hold the store for good: the huge length is
// refused at once, the stalled reply ends the connection after the store's
// stall bound (10 s), the calls on it fail, the calls after them go out on
// a new connection, the clients that gave up meanwhile leave no descriptor
// behind, and the orderly stop afterwards exits 0 without waiting. Through
// the service binary, on the real test Redis.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "faults/faults.h"
#include "faults/reply_proxy.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Fault = faults::ReplyProxy::Fault;

int openDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Waits until the service holds at most limit descriptors; the count last
// seen.
int waitForDescriptors(pid_t pid, int limit, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int n = openDescriptors(pid);
  while (n > limit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    n = openDescriptors(pid);
  }
  return n;
}

// The service's descriptors once every I/O thread has served a connection
// (each keeps the poller, event and timer descriptors its first one made).
int idleDescriptors(int port, pid_t pid) {
  for (int round = 0; round < 3; ++round) Together(64, [&](int) { Get(port, "/users/register"); });
  return openDescriptors(pid);
}

struct ProxiedService {
  std::unique_ptr<faults::ReplyProxy> proxy;
  std::unique_ptr<Service> svc;
};

ProxiedService start() {
  ProxiedService s;
  const std::string addr = Env("TW_REDIS_ADDR");
  if (addr.empty()) return s;
  s.proxy = std::make_unique<faults::ReplyProxy>(faults::ReplyProxy::Protocol::kRedis,
                                                 std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  auto env = faults::StoreEnv("redis", "127.0.0.1:" + std::to_string(s.proxy->port()));
  env["STOREPASS"] = Env("TW_REDIS_PASS");
  s.svc = StartService({}, env);
  return s;
}

// The orderly stop, with no request left inside the store: exit 0 at once
// (the bound only tells a stop that waits for its 5 s drain from one that
// does not).
void expectPromptCleanStop(Service& svc) {
  const auto start = std::chrono::steady_clock::now();
  svc.process->Signal(SIGTERM);
  const int status = svc.process->Wait(30s);
  EXPECT_EQ(status, 0) << svc.process->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << svc.process->Output();
}

TEST(RedisBounds, HugeBulkLengthIsRefusedAndTheStoreGoesOn) {
  ProxiedService s = start();
  if (!s.proxy) GTEST_SKIP() << "no redis test server: run the tests through scripts/test";
  ASSERT_TRUE(s.svc);
  const int port = s.svc->port;
  constexpr int kUsers = 40;
  const std::string prefix = "bulk" + RandomToken(8);
  std::vector<std::string> values(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = prefix + std::to_string(i);
    ASSERT_EQ(Post(port, "/users/submit", "username=" + name).status, 200);
    Response a = Get(port, "/authorize/" + name);
    ASSERT_EQ(a.status, 200);
    values[i] = a.body;
  }
  const int idleFds = idleDescriptors(port, s.svc->process->pid());
  const int connections = s.proxy->accepted();

  s.proxy->Set(Fault::kHugeBulk, 1, 1);
  std::atomic<int> unanswered{0}, wrong{0}, failed{0};
  Together(16, [&](int t) {
    for (int i = 0; i < 20; ++i) {
      const int u = (t * 7 + i) % kUsers;
      Response r = RawRequest(port, faults::GetRequest("/authorize/" + prefix + std::to_string(u)), 15s);
      if (r.status == 0) {
        ++unanswered;
        break;  // the store hangs: no need to wait for every request
      } else if (r.status == 200 && r.body != values[u]) ++wrong;
      else if (r.status != 200) ++failed;
    }
  });
  EXPECT_EQ(s.proxy->faults(), 1);
  EXPECT_EQ(unanswered, 0) << "requests waited on the connection that got the huge length";
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(failed, 0) << "the calls in flight with the huge length fail";
  EXPECT_GT(s.proxy->accepted(), connections) << "the store went on a new connection";
  for (int i = 0; i < kUsers; ++i) {
    Response r = Get(port, "/authorize/" + prefix + std::to_string(i));
    EXPECT_EQ(r.body, values[i]);
    if (r.status == 0) break;  // a hang: one is enough
  }
  EXPECT_LE(waitForDescriptors(s.svc->process->pid(), idleFds + 2, 30s), idleFds + 2);
  expectPromptCleanStop(*s.svc);
}

TEST(RedisBounds, ReplyStalledMidWayFailsItsCallsAfterTheBound) {
  ProxiedService s = start();
  if (!s.proxy) GTEST_SKIP() << "no redis test server: run the tests through scripts/test";
  ASSERT_TRUE(s.svc);
  const int port = s.svc->port;
  const pid_t pid = s.svc->process->pid();
  ASSERT_EQ(Post(port, "/users/submit", "username=before" + RandomToken()).status, 200);
  const int idleFds = idleDescriptors(port, pid);

  // One registration meets the stalled reply; the others queue behind it
  // on the same connection or meet the stall on their I/O thread's (every
  // connection stalls), and more clients give up and go.
  s.proxy->Set(Fault::kStall);
  std::vector<faults::Timed> answers(16);
  std::thread first([&] { answers[0] = faults::TimedRequest(port, faults::SubmitRequest("stall" + RandomToken()), 60s); });
  for (int i = 0; i < 500 && s.proxy->stalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.proxy->stalls(), 1);
  std::vector<std::thread> others;
  for (size_t i = 1; i < answers.size(); ++i)
    others.emplace_back(
        [&, i] { answers[i] = faults::TimedRequest(port, faults::SubmitRequest("stall" + RandomToken()), 60s); });
  std::vector<std::thread> quitters;
  for (int i = 0; i < 64; ++i)
    quitters.emplace_back([&] { RawRequest(port, faults::SubmitRequest("quit" + RandomToken()), 300ms); });
  for (auto& q : quitters) q.join();
  first.join();
  for (auto& o : others) o.join();

  for (const auto& a : answers) {
    EXPECT_EQ(a.resp.status, 500) << a.resp.raw;
    EXPECT_EQ(a.resp.body, "internal server error\n");
  }
  EXPECT_GE(answers[0].took, 9s) << "failed before the stall bound";
  // Nothing of the abandoned requests stays once their calls have failed.
  EXPECT_LE(waitForDescriptors(pid, idleFds + 2, 30s), idleFds + 2);
  // The calls after the drop use a new connection.
  s.proxy->Set(Fault::kNone);
  int status = 0;
  for (int i = 0; i < 5 && status != 200; ++i) status = Post(port, "/users/submit", "username=after" + RandomToken()).status;
  EXPECT_EQ(status, 200);
  expectPromptCleanStop(*s.svc);
}

}  // namespace
