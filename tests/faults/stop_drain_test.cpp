// The orderly stop never closes the store while a request is inside it. A
// redis store whose server falls silent holds a registration inside a store
// call; two stop signals close every connection at once, but the service
// then waits for that call (5 s) and, since it never returns, exits 1
// without closing the store, saying why.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(StopDrain, StoreIsNotClosedUnderACallStillInside) {
  // The start-up pass lists the keys once; that is answered, then silence.
  faults::SilentServer silent("*0\r\n");
  auto svc = StartService({}, faults::StoreEnv("redis", "127.0.0.1:" + std::to_string(silent.port())));
  ASSERT_TRUE(svc);
  std::thread client([&] { faults::TimedRequest(svc->port, faults::SubmitRequest("stuck" + RandomToken()), 15s); });
  std::this_thread::sleep_for(300ms);  // the registration is inside the store now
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
