// The two check-then-create sequences under overlapping requests, through
// the service binary on the in-process store kinds: many submissions of one
// new name give exactly one 200 (the rest 409), and many first
// authorizations of one user give one access value. The service is stopped
// in order at the end; a sanitizer build of it must have reported nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ostream>
#include <set>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

struct Kind {
  const char* kind;
  const char* addr;  // "" for none; else a name inside the test's directory
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.kind; }

class ConcurrentFirstUse : public ::testing::TestWithParam<Kind> {};

TEST_P(ConcurrentFirstUse, OneRegistrationAndOneAccessValue) {
  TempDir dir;
  std::string addr = *GetParam().addr ? dir.file(GetParam().addr) : dir.path();
  auto svc = StartService({}, faults::StoreEnv(GetParam().kind, addr));
  ASSERT_TRUE(svc);
  constexpr int kThreads = 24;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race" + RandomToken();
    std::vector<int> submit(kThreads);
    Together(kThreads, [&](int i) {
      submit[i] = RawRequest(svc->port, faults::SubmitRequest(name), 10s).status;
    });
    EXPECT_EQ(std::count(submit.begin(), submit.end(), 200), 1) << name;
    EXPECT_EQ(std::count(submit.begin(), submit.end(), 409), kThreads - 1) << name;

    std::vector<Response> auth(kThreads);
    Together(kThreads, [&](int i) { auth[i] = RawRequest(svc->port, faults::GetRequest("/authorize/" + name), 10s); });
    std::set<std::string> values;
    for (const auto& r : auth) {
      EXPECT_EQ(r.status, 200) << r.raw;
      values.insert(r.body);
    }
    EXPECT_EQ(values.size(), 1u) << name;
    EXPECT_EQ(values.begin()->size(), 36u);
  }
  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0);
  EXPECT_EQ(svc->process->Output().find("Sanitizer"), std::string::npos) << svc->process->Output();
}

INSTANTIATE_TEST_SUITE_P(InProcess, ConcurrentFirstUse,
                         ::testing::Values(Kind{"map", ""}, Kind{"cache", "snapshot"}, Kind{"bolt", "tarnwick.db"},
                                           Kind{"leveldb", "tarnwick.ldb"}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
