// Slow clients against the time limits: each limit, set alone, closes the
// connection that stalls where it applies, no sooner than the limit and not
// much later; with no limit set, the same clients are held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int dial(int port, int rcvbuf = 0) { return DialLoopback(port, rcvbuf); }

void sendText(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Reads until the server closes (EOF or reset) or until timeout; gives what
// was read and whether the connection ended.
std::pair<std::string, bool> readToEnd(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  const auto end = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return {got, false};
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
}

// Reads one answer of the form page (its Content-Length) off a connection.
void readOneAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    size_t he = got.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      ASSERT_NE(cl, std::string::npos) << got;
      if (got.size() >= he + 4 + std::stoul(got.substr(cl + 16))) return;
    }
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0) << "no answer";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "closed before the answer";
    got.append(buf, static_cast<size_t>(n));
  }
}

// The form-page answers in what was read.
size_t answersIn(const std::string& got) {
  size_t n = 0;
  for (size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1)) ++n;
  return n;
}

constexpr auto kLimit = 400ms;
const std::string kHalfHead = "GET /users/register HTTP/1.1\r\nHost: x\r\nX-Slow: ";
const std::string kRequest = "GET /users/register HTTP/1.1\r\nHost: x\r\n\r\n";

// A client that stalls; it gives the moment its stall began.
using Stall = Clock::time_point (*)(int fd);
size_t requestsSent = 0;  // by neverReads

Clock::time_point halfHead(int fd) {
  sendText(fd, kHalfHead);
  return Clock::now();
}
Clock::time_point idleAfterAnswer(int fd) {
  sendText(fd, kRequest);
  readOneAnswer(fd);
  return Clock::now();
}
Clock::time_point silentFromAccept(int) { return Clock::now(); }
// Pipelines form-page requests, many more answers than the socket buffers
// hold, and reads none of them.
Clock::time_point neverReads(int fd) {
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += kRequest;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto end = Clock::now() + 2s;
  size_t sent = 0;
  while (Clock::now() < end && sent < (16u << 20)) {
    ssize_t n = send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 200) <= 0) break;  // the server stopped reading: its answers are stuck
  }
  fcntl(fd, F_SETFL, flags);
  requestsSent = sent / kRequest.size();
  return Clock::now();
}

TEST(TimeLimits, EachLimitClosesItsStalledClient) {
  struct Case {
    const char* what;
    const char* limitVar;  // set to kLimit; null: no limit
    Stall stall;
    bool closed;
  } cases[] = {
      {"half a head", "TARNWICK_HEADER_TIMEOUT", halfHead, true},
      {"a new connection that sends nothing", "TARNWICK_HEADER_TIMEOUT", silentFromAccept, true},
      {"idle after an answer", "TARNWICK_IDLE_TIMEOUT", idleAfterAnswer, true},
      {"a new connection that sends nothing", "TARNWICK_IDLE_TIMEOUT", silentFromAccept, true},
      {"answers never read", "TARNWICK_WRITE_TIMEOUT", neverReads, true},
      // Each limit is its own: the others leave these alone.
      {"idle after an answer", "TARNWICK_HEADER_TIMEOUT", idleAfterAnswer, false},
      {"half a head", "TARNWICK_IDLE_TIMEOUT", halfHead, false},
      {"answers never read", "TARNWICK_IDLE_TIMEOUT", neverReads, false},
      {"half a head", nullptr, halfHead, false},
      {"idle after an answer", nullptr, idleAfterAnswer, false},
      {"answers never read", nullptr, neverReads, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " with " + (c.limitVar ? c.limitVar : "no limit"));
    std::map<std::string, std::string> env{{"STORE", "map"}};
    if (c.limitVar) env[c.limitVar] = std::to_string(kLimit.count()) + "ms";
    auto svc = StartService({}, env);
    ASSERT_TRUE(svc);
    int fd = dial(svc->port, c.stall == neverReads ? 4096 : 0);
    ASSERT_GE(fd, 0);
    const Clock::time_point since = c.stall(fd);
    if (c.stall == neverReads) {
      ASSERT_GT(requestsSent, 0u);
      if (c.closed) {
        // Not reading until the connection ends: the server, stuck in a
        // write while requests it has not read wait, resets it at its
        // limit. How soon it gets stuck depends on how fast it answers
        // (a slow build, a loaded machine), so the wait is for the reset
        // (bounded generously), not for a time.
        pollfd p{fd, 0, 0};
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until && poll(&p, 1, 100) == 0) {
        }
        EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << "the connection did not end";
        auto [got, ended] = readToEnd(fd, 3s);
        EXPECT_TRUE(ended);
        const size_t answers = answersIn(got);
        EXPECT_LT(answers, requestsSent) << got.size() << " bytes read";
      } else {
        // Not reading for longer than the limit, then reading on until
        // every answer came or the connection ended: a slow build or a
        // loaded machine may take long to send them all, and a pause of
        // the sender (its probes of the reader's closed window back off)
        // is no end.
        std::this_thread::sleep_for(kLimit + 600ms);
        std::string got;
        bool ended = false;
        size_t answers = 0;
        for (const auto until = Clock::now() + 60s; !ended && answers < requestsSent && Clock::now() < until;) {
          auto [more, end] = readToEnd(fd, 3s);
          got += more;
          ended = end;
          answers = answersIn(got);
        }
        EXPECT_FALSE(ended && answers < requestsSent) << "the connection ended";
        EXPECT_EQ(answers, requestsSent) << got.size() << " bytes read";
      }
    } else {
      auto [got, ended] = readToEnd(fd, kLimit + 1200ms);
      const auto took = Clock::now() - since;
      EXPECT_EQ(ended, c.closed);
      EXPECT_EQ(got, "") << "a connection past its limit is closed without an answer";
      if (c.closed) {
        EXPECT_GE(took, kLimit - 20ms) << "closed before its limit";
      }
    }
    close(fd);
    // The service goes on serving.
    EXPECT_EQ(Get(svc->port, "/users/register").status, 200);
  }
}

}  // namespace
