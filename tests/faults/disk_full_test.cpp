// The disk fills up under the embedded stores: writes then fail with 500,
// reads keep working, nothing acknowledged is lost, and once there is room
// again (and the service restarts) everything is there and writes succeed.
// In the cases with room while running, space comes back before the stop
// and more writes are acknowledged first: a failed append must not leave a
// torn log that those later writes go into and a restart cannot replay.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

struct Kind {
  const char* kind;
  const char* addr;
  bool roomWhileRunning;
};
std::string caseName(const Kind& k) { return std::string(k.kind) + (k.roomWhileRunning ? "_RoomWhileRunning" : ""); }
void PrintTo(const Kind& k, std::ostream* os) { *os << caseName(k); }

class DiskFull : public ::testing::TestWithParam<Kind> {};

TEST_P(DiskFull, WritesFailReadsWorkNothingLost) {
  faults::SmallDisk disk("4m");
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  auto env = faults::StoreEnv(GetParam().kind, disk.file(GetParam().addr));
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  const std::string early = "early" + RandomToken();
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + early).status, 200);
  Response access = Get(svc->port, "/authorize/" + early);
  ASSERT_EQ(access.status, 200);

  ASSERT_TRUE(disk.FillLeaving(128 * 1024));
  std::vector<std::string> acked;
  int failures = 0, other = 0;
  for (int i = 0; i < 20000 && failures < 20; ++i) {
    std::string name = "fill" + std::to_string(i) + RandomToken(6);
    Response r = Post(svc->port, "/users/submit", "username=" + name);
    if (r.status == 200) {
      acked.push_back(name);
    } else if (r.status == 500) {
      ++failures;
      EXPECT_EQ(r.body, "internal server error\n");
    } else {
      ++other;
    }
  }
  ASSERT_GE(failures, 20) << "the disk never filled after " << acked.size() << " registrations";
  EXPECT_EQ(other, 0);

  // Reads on the full disk: the early user's access value and every
  // acknowledged name.
  Response again = Get(svc->port, "/authorize/" + early);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, access.body);
  size_t lost = 0;
  for (const auto& name : acked)
    if (Post(svc->port, "/users/submit", "username=" + name).status != 409) ++lost;
  EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged on the filling disk";
  EXPECT_EQ(Get(svc->port, "/users/register").status, 200);

  // Room again; a restart brings everything back and writes work.
  disk.Unfill();
  if (GetParam().roomWhileRunning) {
    size_t before = acked.size();
    for (int i = 0; i < 400; ++i) {
      std::string name = "room" + std::to_string(i) + RandomToken(6);
      Response r = Post(svc->port, "/users/submit", "username=" + name);
      if (r.status == 200) acked.push_back(name);
    }
    EXPECT_EQ(acked.size() - before, 400u) << "writes fail although the disk has room again";
  }
  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  env["PORT"] = std::to_string(svc->port);
  auto next = StartService({}, env);
  ASSERT_TRUE(next);
  lost = 0;
  for (const auto& name : acked)
    if (Post(next->port, "/users/submit", "username=" + name).status != 409) ++lost;
  EXPECT_EQ(lost, 0u) << "of " << acked.size() << " after the restart";
  EXPECT_EQ(Get(next->port, "/authorize/" + early).body, access.body);
  EXPECT_EQ(Post(next->port, "/users/submit", "username=late" + RandomToken()).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Embedded, DiskFull,
                         ::testing::Values(Kind{"bolt", "tarnwick.db", false}, Kind{"leveldb", "tarnwick.ldb", false},
                                           Kind{"bolt", "tarnwick.db", true}, Kind{"leveldb", "tarnwick.ldb", true}),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
