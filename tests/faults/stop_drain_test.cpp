// The orderly stop never closes the store while a request is inside it. A
// redis store whose server falls silent holds a registration inside a store
// call; two stop signals close every connection at once, but the service
// then waits for that call (5 s) and, since it never returns, exits 1
// without closing the store, saying why.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "faults/faults.h"
#include "faults/reply_proxy.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(StopDrain, StoreIsNotClosedUnderACallStillInside) {
  // A real Redis behind a proxy that, once the service has started, stops
  // passing replies on half-way through the next one.
  const std::string addr = Env("TW_REDIS_ADDR");
  if (addr.empty()) GTEST_SKIP() << "no redis test server: run the tests through scripts/test";
  faults::ReplyProxy proxy(faults::ReplyProxy::Protocol::kRedis, std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  auto env = faults::StoreEnv("redis", "127.0.0.1:" + std::to_string(proxy.port()));
  env["STOREPASS"] = Env("TW_REDIS_PASS");
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  proxy.Set(faults::ReplyProxy::Fault::kStall, 1, 1);
  std::thread client([&] { faults::TimedRequest(svc->port, faults::SubmitRequest("stuck" + RandomToken()), 15s); });
  // Until the registration is inside the store: its reply is held.
  for (int i = 0; i < 2000 && proxy.stalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy.stalls(), 1);
  const auto start = std::chrono::steady_clock::now();
  svc->process->Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  svc->process->Signal(SIGTERM);  // cuts the wait for connections short, not the one for the call
  const int status = svc->process->Wait(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  client.join();
  EXPECT_EQ(status, 1) << svc->process->Output();
  EXPECT_NE(svc->process->Output().find("so the store was not closed"), std::string::npos) << svc->process->Output();
  EXPECT_GE(took, 4s) << "the stop waited for the call";
}

}  // namespace
