// What the HTTP layer holds for clients that send much: memory comes back
// once huge heads are answered and once clients that pipelined requests
// without reading the answers are gone, bodies that no handler reads are dropped as
// they arrive, a form body is held only as far as form reading uses it, and
// a body announced but never sent costs no reservation (so a tight address
// space never leaks a connection).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// VmRSS of a process in MiB.
long rssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

size_t openFiles(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// The sockets among them (the listener, connections).
size_t openSockets(pid_t pid) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

int dial(int port) { return DialLoopback(port); }

// Sends n bytes of data (repeated) or until the peer stops taking them.
bool sendBytes(int fd, const std::string& data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    size_t len = std::min(data.size(), n - sent);
    ssize_t w = send(fd, data.data(), len, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Reads until a whole response head has come (or the peer closes).
std::string readHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct Flood {
  const char* name;
  int clients;
  std::string head;     // sent first
  size_t bodyBytes;     // then this much of a body
  bool answered;        // the request is whole: read its answer, then close
  long maxGrowthMiB;    // RSS over idle, while held (or after the close)
};
void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

std::string manyFields(size_t n) {
  std::string h = "GET /no/such/page HTTP/1.1\r\nHost: h\r\n";
  for (size_t i = 0; i < n; ++i) h += "X:1\r\n";
  return h + "\r\n";
}

class HeldMemory : public ::testing::TestWithParam<Flood> {};

// An AddressSanitizer build keeps freed memory in quarantine and maps
// shadow memory beside every allocation, and cannot start under an
// address-space limit at all: its memory figures say nothing about the
// service's own. The normal build runs these tests.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_P(HeldMemory, StaysNearIdle) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory figures of an AddressSanitizer build are its own";
  const Flood& f = GetParam();
  auto svc = StartService({}, {{"STORE", "map"}});
  ASSERT_TRUE(svc);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Get(svc->port, "/users/register").status, 200);
  const long idle = rssMiB(svc->process->pid());
  ASSERT_GT(idle, 0);

  std::vector<int> fds(f.clients, -1);
  std::vector<std::thread> clients;
  const std::string filler(64 << 10, 'a');
  for (int i = 0; i < f.clients; ++i)
    clients.emplace_back([&, i] {
      int fd = dial(svc->port);
      if (fd < 0) return;
      fds[i] = fd;
      if (!sendBytes(fd, f.head, f.head.size())) return;
      if (f.bodyBytes) sendBytes(fd, filler, f.bodyBytes);
      if (f.answered) {
        EXPECT_EQ(readHead(fd).rfind("HTTP/1.1 404 ", 0), 0u);
      }
    });
  for (auto& t : clients) t.join();
  if (f.answered) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    fds.clear();
  }
  std::this_thread::sleep_for(500ms);
  const long held = rssMiB(svc->process->pid());
  EXPECT_LT(held - idle, f.maxGrowthMiB) << "idle " << idle << " MiB, then " << held << " MiB";
  for (int fd : fds)
    if (fd >= 0) close(fd);
  EXPECT_EQ(Get(svc->port, "/users/register").status, 200);
}

constexpr size_t kAlmost64MiB = (64u << 20) - (1u << 20);

INSTANTIATE_TEST_SUITE_P(
    Clients, HeldMemory,
    ::testing::Values(
        // 32 heads of 180,000 fields each (just under the 1 MiB limit),
        // answered and closed: the request objects that grew are freed.
        Flood{"LargeHeadsAnswered", 32, manyFields(180000), 0, true, 96},
        // Bodies of 63 MiB (of 64 announced) to a route that reads no form,
        // stalled: nothing of them is held.
        Flood{"StalledBodiesToAuthorize", 8,
              "POST /authorize/someone HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 67108864\r\n\r\n",
              kAlmost64MiB, false, 48},
        // The same to the form route: each holds what form reading uses of
        // an urlencoded body (10 MiB and a byte).
        Flood{"StalledFormBodies", 8,
              "POST /users/submit HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 67108864\r\n\r\n",
              kAlmost64MiB, false, 8 * 10 + 64}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections that pipeline requests and never read an answer: the service
// holds what they sent (up to a read's worth each) while they stay. Some
// seconds after they close, its memory is back within 10 MiB of idle, round
// after round.
TEST(SlowReaders, MemoryComesBackOnceTheyClose) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory figures of an AddressSanitizer build are its own";
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const int clients = static_cast<int>(std::min<rlim_t>(2000, files.rlim_cur / 2 - 100));
  ASSERT_GE(clients, 500) << "too few descriptors for the clients";
  auto svc = StartService({}, {{"STORE", "map"}});
  ASSERT_TRUE(svc);
  const pid_t pid = svc->process->pid();
  const std::string req = "GET /authorize/nobody HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string burst;
  while (burst.size() < (16u << 10)) burst += req;

  // Clients that send until the service stops taking their bytes (it stops
  // reading once its answers back up), or 512 KiB each.
  auto open = [&](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = DialLoopback(svc->port, 4096);
      if (fd < 0) break;
      fcntl(fd, F_SETFL, O_NONBLOCK);
      for (size_t sent = 0; sent < (512u << 10);) {
        ssize_t w = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      fds.push_back(fd);
    }
    return fds;
  };
  // Waits (at most a minute, polling) until ok(RSS in MiB, sockets).
  auto waitFor = [&](auto ok) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const long rss = rssMiB(pid);
      if (ok(rss, openSockets(pid))) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(100ms);
    }
  };

  // Idle: after a small round that gave every I/O thread its own buffers.
  const size_t idleSockets = openSockets(pid);
  for (int fd : open(64)) close(fd);
  ASSERT_TRUE(waitFor([&](long, size_t n) { return n <= idleSockets; }));
  ASSERT_EQ(Get(svc->port, "/users/register").status, 200);
  const long idle = rssMiB(pid);
  ASSERT_GT(idle, 0);

  std::vector<long> settled;
  for (int round = 0; round < 4; ++round) {
    std::vector<int> fds = open(clients);
    ASSERT_EQ(static_cast<int>(fds.size()), clients) << "round " << round;
    long held = 0;
    // What they sent is held: there is memory to come back, three times the
    // bound it must come back within. (How much more depends on how far the
    // service reads each client before its answers back up: 38 to 45 MiB
    // over idle, less when other processes crowd the machine.)
    EXPECT_TRUE(waitFor([&](long rss, size_t) { return (held = rss) >= idle + 30; }))
        << "round " << round << ": idle " << idle << " MiB, held " << held << " MiB";
    for (int fd : fds) close(fd);
    long rss = 0;
    EXPECT_TRUE(waitFor([&](long r, size_t n) { return (rss = r) <= idle + 10 && n <= idleSockets; }))
        << "round " << round << ": idle " << idle << " MiB, " << held << " MiB with " << clients
        << " slow readers, still " << rss << " MiB after they closed";
    settled.push_back(rss);
  }
  EXPECT_EQ(Get(svc->port, "/users/register").status, 200);
  std::string rounds;
  for (long r : settled) rounds += " " + std::to_string(r);
  RecordProperty("rss_mib", "idle " + std::to_string(idle) + ", after each round" + rounds);
}

// Heads that announce 64 MiB bodies and never send them, in rounds, under a
// 1 GiB address space and 64 descriptors: every connection the clients
// close is closed by the service too, and it goes on serving.
TEST(AnnouncedBodies, NeverLeakConnectionsInATightAddressSpace) {
  if (kAddressSanitizer) GTEST_SKIP() << "an AddressSanitizer build cannot start in a 1 GiB address space";
  TempDir dir;
  const int port = FreePort();
  // Two CPUs, so two I/O threads: their descriptors (epoll, eventfd, timer)
  // leave room for the clients' connections within 64.
  Process svc({"/usr/bin/prlimit", "--as=1073741824", "--nofile=64", "/usr/bin/taskset", "-c", "0-1", kServiceBinary},
              {{"PORT", std::to_string(port)}, {"TMPDIR", dir.path()}, {"STORE", "map"}});
  bool up = false;
  for (int i = 0; i < 200 && !up && svc.Running(); ++i) up = WaitForPort(port, 100ms);
  ASSERT_TRUE(up) << svc.Output();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Get(port, "/users/register").status, 200);
  const size_t idleFiles = openFiles(svc.pid());
  for (const char* target : {"/users/submit", "/authorize/someone"}) {
    const std::string head = std::string("POST ") + target +
                             " HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 67108864\r\n\r\n";
    for (int round = 0; round < 4; ++round) {
      std::vector<int> fds;
      for (int i = 0; i < 30; ++i) {
        int fd = dial(port);
        ASSERT_GE(fd, 0) << "round " << round << "\n" << svc.Output();
        ASSERT_TRUE(sendBytes(fd, head, head.size()));
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(100ms);
      for (int fd : fds) close(fd);
      for (int i = 0; i < 100 && openFiles(svc.pid()) > idleFiles + 2; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_LE(openFiles(svc.pid()), idleFiles + 2) << target << " round " << round;
    }
  }
  EXPECT_EQ(Get(port, "/users/register").status, 200) << svc.Output();
  EXPECT_TRUE(svc.Running());
}

}  // namespace
