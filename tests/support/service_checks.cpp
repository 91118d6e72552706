/*
 * Exercises the service from outside, over HTTP and signals, with processes started on
 * caller-supplied settings. Both checks register a randomly named user, so that records left in a
 * lasting store do not cause an early 409, and then compare the body served by different processes
 * for that name.
 */
#include "support/service_checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/support.h"

namespace testsupport {

void CheckRecordsSurviveRestart(const std::map<std::string, std::string>& env, int sig) {
  const std::string name = "user" + RandomToken();
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 200);
  Response first = Get(svc->port, "/authorize/" + name);
  ASSERT_EQ(first.status, 200) << first.raw;
  ASSERT_EQ(first.body.size(), 36u);
  svc->process->Signal(sig);
  int status = svc->process->Wait();
  // SIGKILL ends in status 137 (128 + 9), so other signals only require that the process ended
  // before Wait gave up with -1.
  if (sig == SIGTERM)
    ASSERT_EQ(status, 0) << svc->process->Output();
  else
    ASSERT_NE(status, -1);

  svc = StartService({}, env);
  ASSERT_TRUE(svc);
  Response again = Get(svc->port, "/authorize/" + name);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 409);
}

void CheckProcessesShareRecords(const std::map<std::string, std::string>& env) {
  // env should not set PORT: without it StartService picks a separate port for each process.
  auto one = StartService({}, env);
  auto two = StartService({}, env);
  ASSERT_TRUE(one && two);
  const std::string name = "u" + RandomToken();
  Response reg = Post(one->port, "/users/submit", "username=" + name);
  ASSERT_EQ(reg.status, 200) << reg.raw;
  EXPECT_EQ(Post(two->port, "/users/submit", "username=" + name).status, 409);

  Response fromTwo = Get(two->port, "/authorize/" + name);
  ASSERT_EQ(fromTwo.status, 200) << fromTwo.raw;
  EXPECT_EQ(fromTwo.body.size(), 36u);
  Response fromOne = Get(one->port, "/authorize/" + name);
  ASSERT_EQ(fromOne.status, 200) << fromOne.raw;
  EXPECT_EQ(fromOne.body, fromTwo.body);
}

}  // namespace testsupport
