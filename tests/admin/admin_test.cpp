// The management handler: its routes, readiness against a real Redis that
// goes away, stalls and comes back, draining, its settings and its listener.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "admin/helpers.h"
#include "config/config.h"
#include "http/server.h"
#include "server/admin.h"
#include "storage/map/map.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// Runs the handler directly on the calling thread, with no socket or server, so a slow answer
// holds the caller. The response is local, so its content type and body are returned as copies.
Answer call(server::Admin& admin, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.remoteAddr = "127.0.0.1:1";
  http::Response w;
  admin.ServeHTTP(w, r);
  return {w.status(), std::string(w.header().Get("Content-Type")), w.body()};
}

// Pins the routes as exact matches of method and path: a trailing slash or a POST to a known path
// gives the same plain 404 as an unknown path, not a redirect or a 405.
TEST(Admin, Routes) {
  auto store = storage::map::NewMap();
  server::Admin admin({store.get(), "map"});
  struct Case {
    const char *method, *path;
    int status;
    const char *type, *body;  // body: exact, or null for any
  } cases[] = {
      {"GET", "/livez", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/readyz", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {"GET", "/version", 200, "application/json", nullptr},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/livez/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/livez", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/users/register", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = call(admin, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.contentType, c.type) << c.method << " " << c.path;
    // The bodies of /metrics and /version are not fixed text, so their rows hold null here and the
    // content is checked by parsing, below and in the next test.
    if (c.body) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    }
  }

  admintest::Checked v = admintest::Check("json", call(admin, "GET", "/version").body);
  // These two checks are fatal because the lines after them index lines[0], which must exist.
  ASSERT_TRUE(v.ok) << ::testing::PrintToString(v.lines);
  ASSERT_EQ(v.lines.size(), 1u);
  EXPECT_NE(v.lines[0].find("\"store\": \"map\""), std::string::npos) << v.lines[0];
  // The pattern stops after "0.", so a new minor or patch number passes while a new major number
  // needs a change here and in the metrics test.
  EXPECT_NE(v.lines[0].find("\"version\": \"0."), std::string::npos) << v.lines[0];
}

TEST(Admin, MetricsAnswerParses) {
  REQUIRE_PROMETHEUS_PARSER();
  auto store = storage::map::NewMap();
  server::Admin admin({store.get(), "map"});
  admintest::Checked c = admintest::Check("metrics", call(admin, "GET", "/metrics").body);
  ASSERT_TRUE(c.ok) << (c.lines.empty() ? "" : c.lines.back());
  auto s = admintest::Samples(c);
  // Samples are looked up by metric name followed by the label set in braces, so "{}" asks for the
  // sample that has no labels.
  EXPECT_EQ(s.count("tarnwick_http_connections_open{}"), 1u);
  EXPECT_EQ(s.count("tarnwick_access_log_dropped_total{}"), 1u);
  bool buildInfo = false;
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The key must
  // list store before version, and whatever follows "0." is left open.
  for (const auto& [k, v] : s) buildInfo |= k.rfind("tarnwick_build_info{store=\"map\",version=\"0.", 0) == 0;
  EXPECT_TRUE(buildInfo);
}

// A redis-server of this test's own, so that it can be stopped, stalled and
// brought back.
class OwnRedis {
 public:
  // The port is picked once, here, so that a second Start brings the server back at the address
  // the store was built with.
  OwnRedis() : port_(testsupport::FreePort()) {}
  bool Start() {
    // Snapshots and the append-only file are both off, so a server started again after Kill begins
    // empty. Assigning proc_ also replaces the Process of an earlier run, which Kill has already
    // waited for.
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"});
    return testsupport::WaitForPort(port_);
  }
  void Signal(int sig) { proc_->Signal(sig); }
  // SIGKILL cannot be caught, so the server gets no chance to shut down in order. Waiting for the
  // process afterwards means its port is no longer held when Start is called again.
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // How many GET commands the server has run.
  long Gets() {
    // The count is read through redis-cli, on a connection of its own, and INFO is not a GET, so
    // reading it does not change it. The server must be running: one stopped by SIGSTOP would
    // leave redis-cli waiting.
    std::string cmd = "/usr/bin/redis-cli -p " + std::to_string(port_) + " info commandstats";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // The searched text is 18 characters long, so at + 18 is the first digit; from
    // "cmdstat_get:calls=42,usec=..." atol reads 42 and stops at the comma. Redis lists a command
    // here once it has been run, so a missing entry counts as 0.
    size_t at = out.find("cmdstat_get:calls=");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 18);
  }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

// Polls /readyz about every 100 ms until it gives the wanted status or the limit has passed, and
// returns the last answer either way, so the caller has to check the status. At least one call is
// made, and since the limit is tested between calls, a slow call can overrun it.
Answer readyzWithin(server::Admin& admin, std::chrono::seconds limit, int want) {
  Answer a{};
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    a = call(admin, "GET", "/readyz");
    if (a.status == want) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return a;
}

// Takes one store and one handler through a server that is up, killed, restarted, frozen and
// resumed, and ends with draining. The steps depend on each other: each one starts from the state
// the one before it left.
TEST(Admin, ReadyzFollowsTheStore) {
  // The shell command fails if either program is missing. The test is then skipped, unless
  // TW_REQUIRE_SERVERS is set to a non-empty value, which turns the gap into a failure.
  if (std::system("test -x /usr/bin/redis-server && test -x /usr/bin/redis-cli") != 0) {
    if (!testsupport::Env("TW_REQUIRE_SERVERS").empty()) FAIL() << "redis-server is missing";
    GTEST_SKIP() << "redis-server is not installed";
  }
  OwnRedis redis;
  ASSERT_TRUE(redis.Start());
  std::unique_ptr<storage::DB> store;
  ASSERT_FALSE(storage::New(storage::Type::REDIS, {redis.addr(), "", ""}, &store));
  // The handler gets a plain pointer while the test keeps ownership. Locals are destroyed in
  // reverse order, so admin goes first, then the store, then the server object.
  server::Admin admin({store.get(), "redis"});
  EXPECT_EQ(call(admin, "GET", "/readyz").body, "ok\n");

  // Gone: the probe's error, on one line.
  redis.Kill();
  Answer gone = readyzWithin(admin, 10s, 503);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body.rfind("store probe failed: ", 0), 0u) << gone.body;
  // The first newline must also be the last character: in "ab\n" it is found at 2, which is size 3
  // minus 1. A second line inside the error text would put it earlier.
  EXPECT_EQ(gone.body.find('\n'), gone.body.size() - 1) << gone.body;

  // Back: ready again (the store reconnects on a later call).
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(readyzWithin(admin, 10s, 200).status, 200);

  // Stalled: every caller gets 503 within the bound, and all of them share
  // the one probe in flight rather than each sending its own.
  const long getsBefore = redis.Gets();
  // A stopped process keeps its sockets open, so the store sees silence, not the I/O error that
  // Kill causes. The GET count is taken before this, while the server can still answer, and after
  // the restart, which set its counters back to zero.
  redis.Signal(SIGSTOP);
  // std::launch::async gives each caller a thread of its own, so the six calls overlap; a deferred
  // call would not start until get() and wait_for would not report it ready.
  std::vector<std::future<Answer>> callers;
  for (int i = 0; i < 6; ++i)
    callers.push_back(std::async(std::launch::async, [&admin] { return call(admin, "GET", "/readyz"); }));
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "a /readyz caller is stuck with the store";
    Answer a = f.get();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "store probe did not answer within 1000ms\n");
  }
  EXPECT_EQ(call(admin, "GET", "/readyz").status, 503);  // still the same probe
  // The server has to run again before Gets is called below, because redis-cli needs its reply. If
  // the count was 5 before the stall, up to 7 passes; the seven calls made during the stall, each
  // with its own GET, would exceed that.
  redis.Signal(SIGCONT);
  EXPECT_EQ(readyzWithin(admin, 10s, 200).status, 200);
  // The stalled probe, and at most one more after it finished.
  EXPECT_LE(redis.Gets() - getsBefore, 2) << "probes piled up while the store was stalled";

  // A stop signal: 503 at once, whatever the store says; alive still.
  admin.SetDraining();
  // The store has just been seen to answer again, so this 503 comes from draining and not from a
  // failed probe. Nothing here turns draining off, which is why this step comes last.
  Answer d = call(admin, "GET", "/readyz");
  EXPECT_EQ(d.status, 503);
  EXPECT_EQ(d.body, "draining: the service is stopping\n");
  EXPECT_EQ(call(admin, "GET", "/livez").status, 200);
}

// Clears the variables when a scope ends, so that settings do not leak into later tests of the
// same process. It unsets the whole list, whichever object set the names, and a variable newly
// used with Set must be added to that list.
class EnvVars {
 public:
  ~EnvVars() {
    for (const char* n : {"TARNWICK_ADMIN_ADDR", "TARNWICK_SHUTDOWN_DELAY", "TARNWICK_ACCESS_LOG", "TARNWICK_LOG_FORMAT",
                          "TARNWICK_HEADER_TIMEOUT", "TARNWICK_IDLE_TIMEOUT", "TARNWICK_WRITE_TIMEOUT",
                          "TARNWICK_ACCESS_HEADER"})
      ::unsetenv(n);
  }
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

// Checks the defaults, then a full set of valid values, then the exact error for each bad value.
// The first part expects none of these variables to be set when the test starts.
TEST(Admin, Settings) {
  EnvVars env;
  config::Settings s;
  ASSERT_FALSE(config::ReadEnvironment(&s));
  EXPECT_EQ(s.adminAddr, "");
  EXPECT_EQ(s.shutdownDelay, std::chrono::nanoseconds(0));
  EXPECT_FALSE(s.accessLog);
  EXPECT_EQ(s.logFormat, platform::LogFormat::Text);
  EXPECT_FALSE(s.limits.any());
  EXPECT_EQ(s.accessHeader, "");

  env.Set("TARNWICK_ADMIN_ADDR", "[::1]:9100");
  env.Set("TARNWICK_SHUTDOWN_DELAY", "1m30s");
  env.Set("TARNWICK_ACCESS_LOG", "1");
  env.Set("TARNWICK_LOG_FORMAT", "json");
  env.Set("TARNWICK_HEADER_TIMEOUT", "10s");
  env.Set("TARNWICK_IDLE_TIMEOUT", "2m");
  env.Set("TARNWICK_WRITE_TIMEOUT", "1us");  // less than the clock's unit: still a limit
  env.Set("TARNWICK_ACCESS_HEADER", "X-Access");
  ASSERT_FALSE(config::ReadEnvironment(&s));
  EXPECT_EQ(s.limits.header, std::chrono::seconds(10));
  EXPECT_EQ(s.limits.idle, std::chrono::minutes(2));
  // The 1us set above is a thousandth of a millisecond; cutting it down would give 0, so the
  // expected 1 ms shows that it is rounded up.
  EXPECT_EQ(s.limits.write, std::chrono::milliseconds(1));
  EXPECT_EQ(s.adminAddr, "[::1]:9100");
  EXPECT_EQ(s.shutdownDelay, std::chrono::seconds(90));
  EXPECT_TRUE(s.accessLog);
  EXPECT_EQ(s.logFormat, platform::LogFormat::JSON);
  EXPECT_EQ(s.accessHeader, "X-Access");

  struct Bad {
    const char *name, *value, *error;
  } bad[] = {
      {"TARNWICK_ADMIN_ADDR", "9100", "TARNWICK_ADMIN_ADDR: \"9100\": not a listen address (host:port, :port or [v6]:port)"},
      {"TARNWICK_SHUTDOWN_DELAY", "-1s", "TARNWICK_SHUTDOWN_DELAY: \"-1s\": a negative duration"},
      {"TARNWICK_ACCESS_LOG", "yes", "TARNWICK_ACCESS_LOG: \"yes\": not 1 or 0"},
      {"TARNWICK_LOG_FORMAT", "xml", "TARNWICK_LOG_FORMAT: \"xml\": not json or text"},
      {"TARNWICK_IDLE_TIMEOUT", "-5s", "TARNWICK_IDLE_TIMEOUT: \"-5s\": a negative duration"},
  };
  for (const auto& b : bad) {
    // Set overwrites, so in the first round the bad address replaces the good one while the other
    // valid values are still in place. The destructor then clears them all, and later rounds have
    // just their own bad variable set.
    EnvVars one;
    one.Set(b.name, b.value);
    EXPECT_EQ(config::ReadEnvironment(&s).message(), b.error);
  }

  // An empty host and port 0 are accepted, while an empty port, empty brackets and an IPv6 address
  // without brackets are not. Port 65536 is one past the largest, 65535.
  struct Addr {
    const char* addr;
    bool ok;
  } addrs[] = {{":9100", true},        {"127.0.0.1:9100", true}, {"[::1]:9100", true},  {"localhost:0", true},
               {"9100", false},        {":", false},             {"host:", false},      {"::1:9100", false},
               {"[::1]9100", false},   {"[]:9100", false},       {"h:65536", false},    {"a b:1", false},
               {"h:9x", false}};
  for (const auto& a : addrs) EXPECT_EQ(config::IsListenAddr(a.addr), a.ok) << a.addr;
}

// The management port is a further listener of the service's server: it
// answers with the admin's handler while the service port keeps its own,
// and an address that is taken fails Listen as a whole.
TEST(AdminListener, ServesBesideTheServicePortAndReportsABusyPort) {
  auto store = storage::map::NewMap();
  server::Admin admin({store.get(), "map"});
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [](http::ResponseWriter& w, http::Request&) { w.Write("service\n"); };
  o.ioThreads = 2;
  o.extraListeners.push_back(server::AdminListener(&admin, "127.0.0.1:0"));
  http::Server srv(std::move(o));
  // Listen binds both addresses before the serving thread starts, so the ports the system chose
  // for ":0" can be read straight away. Index 0 below is the first entry of extraListeners, not
  // the service port.
  ASSERT_FALSE(srv.Listen());
  std::thread serving([&] { EXPECT_FALSE(srv.Serve()); });
  const int adminPort = srv.ListenerPort(0);
  ASSERT_NE(adminPort, srv.Port());
  testsupport::Response live = testsupport::Get(adminPort, "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  EXPECT_EQ(testsupport::Get(adminPort, "/readyz").status, 200);
  // The same path on the service port reaches the service's handler, which shows that the admin
  // routes are not mixed into it.
  EXPECT_EQ(testsupport::Get(srv.Port(), "/livez").body, "service\n");
  EXPECT_EQ(testsupport::Get(adminPort, "/users/register").status, 404);

  http::ServerOptions taken;
  taken.addr = "127.0.0.1:0";
  taken.handler = [](http::ResponseWriter& w, http::Request&) { w.Write("other\n"); };
  // The second server's own address is free, as port 0 lets the system choose, so the clash comes
  // from the extra listener alone.
  taken.extraListeners.push_back(server::AdminListener(&admin, "127.0.0.1:" + std::to_string(adminPort)));
  http::Server second(std::move(taken));
  platform::Error err = second.Listen();
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(adminPort) + ": bind: address already in use");
  EXPECT_EQ(second.Port(), 0) << "the service address stays unbound";

  // Shutdown comes before join because the thread is inside Serve, which runs until the server is
  // stopped; joining first would wait for good.
  srv.Shutdown(std::chrono::seconds(1));
  serving.join();
}

}  // namespace
