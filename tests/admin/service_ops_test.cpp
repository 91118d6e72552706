// The built service with its management port and access log on: the
// metrics scraped over HTTP count the requests made on the service port
// (the server's own 400 included, the management port's own not), and each
// request leaves one access line; a management address that is taken ends
// the start with exit status 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "admin/helpers.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

double at(const std::map<std::string, double>& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) {
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
  return it->second;
}

TEST(ServiceOps, MetricsAndAccessLinesFollowTheRequests) {
  REQUIRE_PROMETHEUS_PARSER();
  const int adminPort = FreePort();
  auto svc = StartService({}, {{"STORE", "map"},
                               {"TARNWICK_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)},
                               {"TARNWICK_ACCESS_LOG", "1"}});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitForPort(adminPort));
  auto before = admintest::Scrape(adminPort);

  const std::string name = "ops" + RandomToken(8);
  EXPECT_EQ(Get(svc->port, "/users/register").status, 200);
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=" + name).status, 200);
  EXPECT_EQ(Get(svc->port, "/authorize/" + name).status, 200);
  EXPECT_EQ(Get(svc->port, "/authorize/nobody" + RandomToken(8)).status, 403);
  EXPECT_EQ(Get(svc->port, "/elsewhere").status, 404);
  // Counted under the route the router chose for the cleaned path.
  EXPECT_EQ(Post(svc->port, "/users//submit", "username=" + name).status, 409);
  EXPECT_EQ(Get(svc->port, "/authorize/" + name + "/extra").status, 404);
  EXPECT_EQ(Post(svc->port, "/users/submit", "username=a/b").status, 400);
  EXPECT_EQ(RawRequest(svc->port, "GET /users/register HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') +
                                      "\r\n\r\n")
                .status,
            431);
  EXPECT_EQ(RawRequest(svc->port, "BROKEN\r\n\r\n").status, 400);
  EXPECT_EQ(Get(adminPort, "/livez").status, 200);  // not the service's

  // The last answer's hook runs just after its bytes went out.
  std::map<std::string, double> after;
  for (int i = 0; i < 100; ++i) {
    after = admintest::Scrape(adminPort);
    if (after["tarnwick_http_requests_total{code=\"400\",route=\"http\"}"] -
            before["tarnwick_http_requests_total{code=\"400\",route=\"http\"}"] >= 1)
      break;
    std::this_thread::sleep_for(20ms);
  }
  struct Count {
    const char *route, *code;
    double n;
  } counts[] = {{"register", "200", 1},  {"submit", "200", 1},    {"authorize", "200", 1},
                {"authorize", "403", 1},  {"not_found", "404", 2}, {"submit", "400", 1},
                {"submit", "409", 1},     {"http", "400", 1},      {"http", "431", 1}};
  for (const auto& c : counts) {
    std::string key = std::string("tarnwick_http_requests_total{code=\"") + c.code + "\",route=\"" + c.route + "\"}";
    EXPECT_EQ(at(after, key) - before[key], c.n) << key;
  }
  EXPECT_EQ(at(after, "tarnwick_http_request_duration_seconds_count{route=\"authorize\"}") -
                before["tarnwick_http_request_duration_seconds_count{route=\"authorize\"}"],
            2);
  EXPECT_EQ(at(after, "tarnwick_store_operations_total{op=\"create\",result=\"ok\"}") -
                before["tarnwick_store_operations_total{op=\"create\",result=\"ok\"}"],
            1 + 1)  // the user record, then the token record of the first authorize
      << "store calls are counted";
  struct Result {
    const char* key;
    double n;
  } results[] = {{"tarnwick_authorize_total{result=\"granted\"}", 1},
                 {"tarnwick_authorize_total{result=\"unknown_user\"}", 1},
                 {"tarnwick_authorize_total{result=\"no_oauth\"}", 0},
                 {"tarnwick_registrations_total{result=\"created\"}", 1},
                 {"tarnwick_registrations_total{result=\"exists\"}", 1},
                 {"tarnwick_registrations_total{result=\"invalid\"}", 1},
                 {"tarnwick_registrations_total{result=\"error\"}", 0}};
  for (const auto& r : results) EXPECT_EQ(at(after, r.key) - before[r.key], r.n) << r.key;
  // Every request above came on a connection of its own.
  EXPECT_GE(at(after, "tarnwick_http_connections_accepted_total{}") -
                before["tarnwick_http_connections_accepted_total{}"],
            10);
  EXPECT_GE(at(after, "tarnwick_http_worker_threads{}"), 0);

  // Debian's promtool finds nothing to fault in the exposition once every
  // kind of answer has been counted.
  admintest::ExpectPromtoolClean(Get(adminPort, "/metrics").body);
  EXPECT_EQ(at(after, "tarnwick_http_worker_queue_length{}"), 0);

  // Connections are counted while open: the client's are all closed now.
  double open = -1;
  for (int i = 0; i < 100 && open != 0; ++i) {
    open = at(admintest::Scrape(adminPort), "tarnwick_http_connections_open{}");
    if (open != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(open, 0);

  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0);
  const std::string out = svc->process->Output();
  // 2006/01/02 15:04:05.000000 127.0.0.1:5555 GET "/users/register" 200 36 125us
  const std::regex line(R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} 127\.0\.0\.1:\d+ (\S*) "([^"]*)" (\d+) (\d+) \d+us)re");
  std::vector<std::string> seen;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) seen.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
  }
  // The body bytes: the form page's, none, the access value's, the error
  // texts'; the head of a malformed request is not known.
  const std::vector<std::string> want = {
      "GET /users/register 200 ", "POST /users/submit 200 0",          "GET /authorize/" + name + " 200 36",
      "GET /authorize/nobody",    "GET /elsewhere 404 19",             "POST /users//submit 409 20",
      "GET /authorize/" + name + "/extra 404 19", "POST /users/submit 400 18", "  431 ", "  400 15",
  };
  // Each I/O thread's lines keep their order; lines of different threads
  // (connections) may come in any order.
  ASSERT_EQ(seen.size(), want.size()) << out;
  for (const std::string& w : want) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const std::string& l) {
      return l.rfind(w, 0) == 0 && (w != want[0] || l.size() > w.size());
    });
    EXPECT_NE(it, seen.end()) << "no line " << w << " in\n" << out;
    if (it != seen.end()) seen.erase(it);
  }
}

TEST(ServiceOps, ATakenManagementAddressEndsTheStart) {
  auto first = StartService({}, {{"STORE", "map"}});
  ASSERT_TRUE(first);
  Process p({kServiceBinary}, {{"STORE", "map"},
                               {"PORT", std::to_string(FreePort())},
                               {"TARNWICK_ADMIN_ADDR", "127.0.0.1:" + std::to_string(first->port)}});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Output().find("listen tcp 127.0.0.1:" + std::to_string(first->port) + ": bind: address already in use"),
            std::string::npos)
      << p.Output();
}

}  // namespace
