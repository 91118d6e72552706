// Many concurrent keep-alive connections held open on one service process
// while a second client keeps making requests: every request is answered,
// and once the connections close the process holds no more descriptors and
// no more memory than after the first such round. 1,000 connections in the
// normal suite; LOAD=1 makes it 10,000 (LOAD_CONNECTIONS=N picks N).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/support.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

size_t connectionCount() {
  std::string n = Env("LOAD_CONNECTIONS");
  if (!n.empty()) return std::stoul(n);
  return Env("LOAD") == "1" ? 10000 : 1000;
}

size_t openFiles(pid_t pid) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

size_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Raises this process's open-file limit as far as the hard limit allows;
// gives the soft limit then in force.
rlim_t raiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

int connectTo(int port) { return testsupport::DialLoopback(port); }

// Reads one response of a keep-alive connection (by Content-Length); true
// when it arrived with status 200 within the deadline.
bool readOk(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return in.rfind("HTTP/1.1 200 ", 0) == 0;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

struct Round {
  size_t held = 0;           // connections that got their first answer
  size_t fdsWhileHeld = 0;   // the service's descriptors meanwhile
  int requests = 0, answered = 0;
};

// Opens n keep-alive connections, each with one answered request, keeps
// them open while another client registers and authorizes users, asks once
// more on every held connection, then closes them all.
Round holdConnections(int port, pid_t pid, size_t n) {
  Round r;
  std::vector<int> fds;
  fds.reserve(n);
  const std::string ask = "GET /users/register HTTP/1.1\r\nHost: t\r\n\r\n";
  for (size_t i = 0; i < n; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    fds.push_back(fd);
    (void)!write(fd, ask.data(), ask.size());
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int fd : fds) r.held += readOk(fd, deadline);

  // The second client, while all of them stay open.
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      std::string name = "load" + RandomToken();
      r.requests += 2;
      r.answered += Post(port, "/users/submit", "username=" + name).status == 200;
      r.answered += Get(port, "/authorize/" + name).status == 200;
    }
    done = true;
  });
  other.join();
  r.fdsWhileHeld = openFiles(pid);

  // Every held connection is still served.
  for (int fd : fds) (void)!write(fd, ask.data(), ask.size());
  deadline = std::chrono::steady_clock::now() + 60s;
  size_t second = 0;
  for (int fd : fds) second += readOk(fd, deadline);
  if (second < r.held) r.held = second;
  for (int fd : fds) close(fd);
  return r;
}

// Waits until the service's descriptor count falls to at most want.
// want 0: until the count stops falling.
size_t settleFiles(pid_t pid, size_t want) {
  size_t n = openFiles(pid);
  for (int i = 0; i < 200 && n > want; ++i) {
    std::this_thread::sleep_for(50ms);
    size_t m = openFiles(pid);
    if (want == 0 && m == n && i >= 4) break;
    n = m;
  }
  return n;
}

TEST(Load, ManyKeepAliveConnectionsHeldWhileServing) {
  const size_t n = connectionCount();
  rlim_t limit = raiseFileLimit();
  if (limit < n + 200) GTEST_SKIP() << "open-file limit " << limit << " is below " << n + 200;
  auto svc = StartService({}, {{"STORE", "map"}});
  ASSERT_TRUE(svc);
  const pid_t pid = svc->process->pid();
  // A short round first: each I/O thread makes its poller, event and timer
  // descriptors with its first connection, and they stay; the baseline is
  // what the process holds after that.
  Round warm = holdConnections(svc->port, pid, std::min<size_t>(n, 256));
  ASSERT_EQ(warm.answered, warm.requests);
  const size_t fdsBefore = settleFiles(pid, 0);

  Round first = holdConnections(svc->port, pid, n);
  EXPECT_EQ(first.held, n);
  EXPECT_EQ(first.answered, first.requests);
  EXPECT_GE(first.fdsWhileHeld, fdsBefore + n);
  EXPECT_LE(settleFiles(pid, fdsBefore), fdsBefore);
  const size_t rssAfterFirst = rssKiB(pid);

  Round second = holdConnections(svc->port, pid, n);
  EXPECT_EQ(second.held, n);
  EXPECT_EQ(second.answered, second.requests);
  EXPECT_LE(settleFiles(pid, fdsBefore), fdsBefore);
  const size_t rssAfterSecond = rssKiB(pid);
  // The second round reuses what the first one left: memory may move a
  // little with the allocator, not by anything like a round's worth.
  EXPECT_LE(rssAfterSecond, rssAfterFirst + rssAfterFirst / 10 + 8 * 1024)
      << "VmRSS " << rssAfterFirst << " kB after the first round, " << rssAfterSecond << " kB after the second";
  std::printf("connections held: %zu per round; descriptors %zu before, %zu while held; VmRSS %zu kB / %zu kB\n", n,
              fdsBefore, first.fdsWhileHeld, rssAfterFirst, rssAfterSecond);
  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0);
}

}  // namespace
