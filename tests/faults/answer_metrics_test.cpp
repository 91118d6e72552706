// The metrics of what ends connections and refuses answers, through the
// service binary: each time limit's closes, the 503s by cause (the body
// budget, readiness refused while draining) and the network stores'
// reconnects (a proxy spoils one reply, so the store drops its connection
// and makes a new one). The last scrape, taken once all of them have
// happened, is linted by promtool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ostream>

#include "admin/helpers.h"
#include "faults/faults.h"
#include "faults/reply_proxy.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Scrapes until key has moved by at least n since before (the hooks run
// just after the close or answer), bounded generously; the last scrape.
std::map<std::string, double> waitFor(int adminPort, const std::map<std::string, double>& before,
                                      const std::string& key, double n) {
  std::map<std::string, double> now;
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    now = admintest::Scrape(adminPort);
    if (now.count(key) && admintest::Delta(before, now, key) >= n) break;
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

// Waits until the server ends the connection (bounded generously). With
// reading, what comes before the end is read; without, nothing is (the
// client that never reads is reset).
bool endsByServer(int fd, bool reading) {
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    pollfd p{fd, static_cast<short>(reading ? POLLIN : 0), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (!reading) return (p.revents & (POLLHUP | POLLERR)) != 0;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

bool sendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

const std::string kRequest = "GET /users/register HTTP/1.1\r\nHost: x\r\n\r\n";

// Stalls of a client, each under the limit it is closed by.
void halfHead(int fd) { ASSERT_TRUE(sendAll(fd, "GET /users/register HTTP/1.1\r\nHost: x\r\nX-Slow: ")); }
void idleAfterAnswer(int fd) {
  ASSERT_TRUE(sendAll(fd, kRequest));
  std::string got;
  char buf[4096];
  while (got.find("</html>") == std::string::npos && got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0) << "no answer";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
}
// Pipelines more answers than the socket buffers hold and reads none.
void neverReads(int fd) {
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += kRequest;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    if (send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) > 0) continue;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 200) <= 0) break;  // the server stopped reading: its answers are stuck
  }
}

// Each limit set alone (with them all, a client that stalls in one place
// can fall under another first), closing the client that stalls where it
// applies.
TEST(AnswerMetrics, ClosesByEachTimeLimit) {
  REQUIRE_PROMETHEUS_PARSER();
  struct Case {
    const char *limit, *setting;
    void (*stall)(int fd);
  } cases[] = {{"header", "TARNWICK_HEADER_TIMEOUT", halfHead},
               {"idle", "TARNWICK_IDLE_TIMEOUT", idleAfterAnswer},
               {"write", "TARNWICK_WRITE_TIMEOUT", neverReads}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const int adminPort = FreePort();
    auto svc = StartService({}, {{"STORE", "map"},
                                 {"TARNWICK_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
                                 {c.setting, "300ms"}});
    ASSERT_TRUE(svc);
    ASSERT_TRUE(WaitForPort(adminPort));
    const std::string key = std::string("tarnwick_http_connections_timed_out_total{limit=\"") + c.limit + "\"}";
    auto before = admintest::Scrape(adminPort);
    int fd = DialLoopback(svc->port, c.stall == neverReads ? 4096 : 0);
    ASSERT_GE(fd, 0);
    c.stall(fd);
    EXPECT_TRUE(endsByServer(fd, c.stall != neverReads));
    close(fd);
    auto after = waitFor(adminPort, before, key, 1);
    EXPECT_EQ(admintest::Delta(before, after, key), 1);
    for (const char* other : {"header", "idle", "write"}) {
      if (std::string(other) == c.limit) continue;
      EXPECT_EQ(admintest::Delta(before, after, std::string("tarnwick_http_connections_timed_out_total{limit=\"") + other + "\"}"),
                0)
          << other;
    }
  }
}

// 503s by cause: the body budget's, and readiness refused while draining.
// Every kind of close and refusal has been counted before the last scrape,
// which promtool lints.
TEST(AnswerMetrics, UnavailableByCauseUnderConcurrentBodies) {
  REQUIRE_PROMETHEUS_PARSER();
  const int adminPort = FreePort();
  auto svc = StartService({}, {{"STORE", "map"},
                               {"TARNWICK_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
                               {"TARNWICK_IDLE_TIMEOUT", "300ms"},
                               {"TARNWICK_SHUTDOWN_DELAY", "60s"}});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitForPort(adminPort));
  {
    int fd = DialLoopback(svc->port);
    ASSERT_GE(fd, 0);
    idleAfterAnswer(fd);
    EXPECT_TRUE(endsByServer(fd, true));
    close(fd);
  }

  // Bodies of registrations that together would pass the body budget (256
  // MiB held while they arrive): a body that would pass it gets 503.
  auto before = admintest::Scrape(adminPort);
  constexpr size_t kBody = 10u << 20;
  const std::string head = "POST /users/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\nusername=";
  const std::string chunk(1u << 20, 'a');
  std::vector<int> fds;
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    int fd = DialLoopback(svc->port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    bool sent = sendAll(fd, head);
    for (size_t n = 0; sent && n + chunk.size() < kBody; n += chunk.size()) sent = sendAll(fd, chunk);
    // The refusal closes the connection after its answer.
    pollfd p{fd, POLLIN, 0};
    if (!sent || poll(&p, 1, 200) > 0) {
      char buf[256] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      refused = n > 0 && std::string(buf).rfind("HTTP/1.1 503 ", 0) == 0;
      EXPECT_TRUE(refused) << buf;
    }
  }
  EXPECT_TRUE(refused) << "no body passed the budget";
  const std::string budget = "tarnwick_http_unavailable_total{cause=\"body_budget\"}";
  auto after = waitFor(adminPort, before, budget, 1);
  EXPECT_GE(admintest::Delta(before, after, budget), 1);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_http_requests_total{code=\"503\",route=\"http\"}"), admintest::Delta(before, after, budget));
  for (int fd : fds) close(fd);

  // Draining: readiness is refused.
  svc->process->Signal(SIGTERM);
  Response ready;
  for (int i = 0; i < 500 && ready.status != 503; ++i) {
    ready = Get(adminPort, "/readyz");
    if (ready.status != 503) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ready.status, 503);
  after = admintest::Scrape(adminPort);
  EXPECT_GE(admintest::Delta(before, after, "tarnwick_http_unavailable_total{cause=\"not_ready\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_http_unavailable_total{cause=\"queue_full\"}"), 0);
  admintest::ExpectPromtoolClean(Get(adminPort, "/metrics").body);
  svc->process->Signal(SIGTERM);  // cuts the drain delay short
  EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
}

class StoreReconnects : public ::testing::TestWithParam<std::string> {};

// A reply of the wrong kind makes the store drop its connection: the next
// call on that connection's I/O thread goes out on a new one, which is
// counted. Each I/O thread has a connection of its own, so the requests go
// on until one has come to the thread of the drop: until the count moves
// (or 50 requests, after which the count is wrong).
TEST_P(StoreReconnects, AreCounted) {
  REQUIRE_PROMETHEUS_PARSER();
  const std::string kind = GetParam();
  faults::Upstream up = faults::UpstreamOf(kind);
  if (up.port == 0) GTEST_SKIP() << "no " << kind << " test server: run the tests through scripts/test";
  faults::ReplyProxy proxy(up.protocol, up.port);
  auto env = faults::StoreEnv(kind, "127.0.0.1:" + std::to_string(proxy.port()));
  for (auto& [k, v] : up.env) env[k] = v;
  const int adminPort = FreePort();
  env["TARNWICK_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPort);
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitForPort(adminPort));
  const std::string name = "reconnect" + RandomToken(8);
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 200);
  const std::string key = "tarnwick_store_reconnects_total{}";
  auto before = admintest::Scrape(adminPort);
  const int connections = proxy.accepted();

  proxy.Set(faults::ReplyProxy::Fault::kWrongKind, 1, 1);
  int status = 0;
  auto after = before;
  for (int i = 0; i < 50 && (status != 200 || admintest::Delta(before, after, key) < 1); ++i) {
    status = Get(svc->port, "/authorize/" + name).status;
    after = admintest::Scrape(adminPort);
  }
  EXPECT_EQ(proxy.faults(), 1);
  EXPECT_GT(proxy.accepted(), connections) << "the store kept its connection";
  EXPECT_EQ(status, 200);
  EXPECT_GE(admintest::Delta(before, after, key), 1);
  EXPECT_LE(admintest::Delta(before, after, key), proxy.accepted() - connections);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreReconnects, ::testing::Values("redis", "memcache"),
                         [](const auto& info) { return info.param; });

}  // namespace
