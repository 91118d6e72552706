// kill -9 in the middle of a write load on the embedded stores: after a
// restart every registration the service answered 200 is still there, and
// every access value it handed out is handed out again.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

struct Kind {
  const char* kind;
  const char* addr;  // inside the test's directory
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.kind; }

class KillDuringWrites : public ::testing::TestWithParam<Kind> {};

TEST_P(KillDuringWrites, AcknowledgedRecordsSurvive) {
  TempDir dir;
  auto env = faults::StoreEnv(GetParam().kind, dir.file(GetParam().addr));
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  std::vector<faults::RegistrationLoad::Ack> acks;
  {
    faults::RegistrationLoad load(svc->port, 8, 5000);
    ASSERT_TRUE(load.WaitForAcks(300, 30s)) << svc->process->Output();
    svc->process->Signal(SIGKILL);
    ASSERT_EQ(svc->process->Wait(), 128 + SIGKILL);
    load.Stop();
    acks = load.Acks();
  }
  env["PORT"] = std::to_string(svc->port);
  auto again = StartService({}, env);
  ASSERT_TRUE(again);
  size_t lostNames = 0, lostAccess = 0, authorized = 0;
  for (const auto& a : acks) {
    Response r = Post(again->port, "/users/submit", "username=" + a.name);
    if (r.status != 409) ++lostNames;
    if (a.access.empty()) continue;
    ++authorized;
    Response g = Get(again->port, "/authorize/" + a.name);
    if (g.status != 200 || g.body != a.access) ++lostAccess;
  }
  EXPECT_EQ(lostNames, 0u) << "of " << acks.size() << " acknowledged registrations";
  EXPECT_EQ(lostAccess, 0u) << "of " << authorized << " access values handed out";
  EXPECT_GT(authorized, 0u);
}

INSTANTIATE_TEST_SUITE_P(Embedded, KillDuringWrites,
                         ::testing::Values(Kind{"bolt", "tarnwick.db"}, Kind{"leveldb", "tarnwick.ldb"}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
