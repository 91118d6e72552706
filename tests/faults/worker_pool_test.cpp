// The worker pool under a task limit: the service on a store whose handlers
// run on workers (bolt), as an unprivileged user under RLIMIT_NPROC, takes
// 100 concurrent authorizations without ending. Threads that cannot start
// leave it with those it has; with no worker at all requests get 503, which
// the metrics count as refused by a full pool.
// RLIMIT_NPROC counts the threads of a real uid and binds only a user
// without privileges, so the service runs under a uid that no process has
// (setpriv), on two CPUs (taskset) so that its thread count does not depend
// on the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <set>
#include <thread>

#include "admin/helpers.h"
#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A uid without a process on this machine (so without threads that the
// limit would count), or 0 when none is found.
uid_t unusedUid() {
  std::set<uid_t> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    struct stat st{};
    if (stat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) used.insert(st.st_uid);
  }
  for (uid_t u = 50000 + static_cast<uid_t>(getpid() % 5000); u < 60000; ++u)
    if (!used.count(u)) return u;
  return 0;
}

struct Limit {
  int nproc;
  bool someServed;  // workers can start: the registered user is authorized
};
void PrintTo(const Limit& l, std::ostream* os) { *os << "nproc=" << l.nproc; }

class UnderTaskLimit : public ::testing::TestWithParam<Limit> {};

// ThreadSanitizer's runtime starts a thread of its own in the service (with
// the first thread the service starts), and the limit counts it too.
#ifdef __SANITIZE_THREAD__
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

// The service on a bolt store in dir (which the service's uid then owns),
// as a uid without processes under RLIMIT_NPROC nproc (the runtime's threads
// added; hard limit: nproc, or hard when set), on two CPUs, listening on
// port; null (with the failure reported) when it could not be started.
std::unique_ptr<Process> startLimited(const TempDir& dir, int nproc, int port,
                                      std::map<std::string, std::string> env = {}, int hard = 0) {
  const uid_t uid = unusedUid();
  EXPECT_NE(uid, 0u);
  // The binary and the store inside a directory of the user's own.
  if (uid == 0 || chown(dir.path().c_str(), uid, uid) != 0) return nullptr;
  const std::string id = std::to_string(uid);
  const std::string bin = dir.file("tarnwick");
  std::filesystem::copy_file(kServiceBinary, bin);
  chmod(bin.c_str(), 0755);
  env["PORT"] = std::to_string(port);
  env["TMPDIR"] = dir.path();
  auto svc = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/prlimit",
                               "--nproc=" + std::to_string(nproc + kRuntimeThreads) + ":" +
                                   std::to_string((hard ? hard : nproc) + kRuntimeThreads),
                               "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                               "/usr/bin/taskset", "-c", "0-1", bin, "-store", "bolt", "-storeaddr",
                               dir.file("tarnwick.db")},
      env);
  bool up = false;
  for (int i = 0; i < 200 && !up && svc->Running(); ++i) up = WaitForPort(port, 100ms);
  EXPECT_TRUE(up) << svc->Output();
  return up ? std::move(svc) : nullptr;
}

TEST_P(UnderTaskLimit, ConcurrentAuthorizationsNeverEndTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  TempDir dir;
  const int port = FreePort();
  std::unique_ptr<Process> started = startLimited(dir, GetParam().nproc, port);
  ASSERT_TRUE(started);
  Process& svc = *started;

  const std::string name = "pool" + RandomToken();
  int submitted = RawRequest(port, faults::SubmitRequest(name), 10s).status;
  EXPECT_TRUE(submitted == 200 || submitted == 503) << submitted;

  constexpr int kClients = 100;
  std::vector<int> status(kClients);
  Together(kClients, [&](int i) { status[i] = RawRequest(port, faults::GetRequest("/authorize/" + name), 20s).status; });

  ASSERT_TRUE(svc.Running()) << svc.Output();
  int served = 0;
  for (int s : status) {
    EXPECT_TRUE(s == 200 || s == 403 || s == 503) << s << "\n" << svc.Output();
    served += s == 200;
  }
  if (GetParam().someServed) {
    EXPECT_EQ(submitted, 200);
    EXPECT_GT(served, 0);
  }
  Response busy;
  for (int s : status) {
    if (s != 503) continue;
    busy = RawRequest(port, faults::GetRequest("/authorize/" + name), 10s);
    if (busy.status == 503) {
      EXPECT_EQ(busy.body, "service unavailable\n");
      EXPECT_EQ(busy.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(busy.headers["x-content-type-options"], "nosniff");
    }
    break;
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
  EXPECT_EQ(svc.Output().find("terminate"), std::string::npos) << svc.Output();
}

// 6: main, the signal thread and a second I/O thread leave room for a few
// workers. 2: no second I/O thread and no worker can start.
INSTANTIATE_TEST_SUITE_P(Nproc, UnderTaskLimit, ::testing::Values(Limit{6, true}, Limit{2, false}),
                         [](const auto& info) { return "nproc" + std::to_string(info.param.nproc); });

// No worker can start (main and the signal thread take the limit of 2): each
// registration, whose write needs a worker, gets the server's 503, counted
// as refused by a full pool. The limit is then raised from outside, as the
// service's own uid (up to its hard limit: raising that would need
// CAP_SYS_RESOURCE), and the scrape's own task starts a worker (a pool
// without one tries again at each task).
TEST(TaskLimit, RefusalsWithNoWorkerAreCountedAsQueueFull) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  REQUIRE_PROMETHEUS_PARSER();
  TempDir dir;
  const int port = FreePort(), adminPort = FreePort();
  std::unique_ptr<Process> svc =
      startLimited(dir, 2, port, {{"TARNWICK_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}}, 64);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitForPort(adminPort));
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i)
    EXPECT_EQ(RawRequest(port, faults::SubmitRequest("pool" + RandomToken()), 10s).status, 503);
  struct stat st{};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  const std::string id = std::to_string(st.st_uid);
  Process raise({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/prlimit", "--pid",
                 std::to_string(svc->pid()), "--nproc=64"});
  ASSERT_EQ(raise.Wait(), 0) << raise.Output();
  std::map<std::string, double> scrape = admintest::Scrape(adminPort);
  EXPECT_EQ(scrape["tarnwick_http_unavailable_total{cause=\"queue_full\"}"], kRefused);
  EXPECT_EQ(scrape["tarnwick_http_unavailable_total{cause=\"body_budget\"}"], 0);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Output();
}

}  // namespace
