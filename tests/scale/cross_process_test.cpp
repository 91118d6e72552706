// Two service processes on one network store, as a horizontally scaled
// deployment runs them: overlapping registrations of one fresh name split
// between the processes give exactly one 200, and overlapping first
// authorizations of one user hand out one access value. Through the
// service binary, on the real test servers (tests/servers/*.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ostream>
#include <set>
#include <thread>

#include "support/support.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Settings = std::map<std::string, std::string>;

struct Kind {
  const char* name;
  // False where the kind cannot create atomically across processes: the
  // service must say so at start, and of the race only this is checked:
  // someone registered, and afterwards both processes read one value.
  bool atomic;
  int rounds;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    {"redis", true, 10},
    {"dynomite", true, 10},
    {"memcache", true, 10},
    {"memcachecluster", true, 10},
    {"mongo", true, 10},
    // s3rver ignores If-None-Match on PUT.
    {"minio", false, 3},
};

constexpr const char* kNotAtomicLine = "cannot create records atomically across processes";

// Sends request(i) from n threads that start together, thread i to
// ports[i % 2], and gives the answers.
template <typename F>
std::vector<Response> together(const int (&ports)[2], int n, F request) {
  std::vector<Response> out(n);
  Together(n, [&](int i) { out[i] = RawRequest(ports[i % 2], request(i), 20s); });
  return out;
}

std::string submit(const std::string& name) {
  std::string body = "username=" + name;
  return "POST /users/submit HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string authorize(const std::string& name) {
  return "GET /authorize/" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

// The store calls that failed in a service started with an admin port: the
// sum of tarnwick_store_operations_total over every operation with result
// "error"; -1 when the metrics cannot be read.
long storeErrors(int adminPort) {
  Response r = Get(adminPort, "/metrics");
  if (r.status != 200) return -1;
  long sum = 0;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("tarnwick_store_operations_total{") && line.find("result=\"error\"") != std::string::npos)
      sum += std::stol(line.substr(line.rfind(' ') + 1));
  return sum;
}

// The answers a failed store call gives: to a registration, to an
// authorization whose user lookup, access read or access creation failed.
bool storeFailed(const Response& r) {
  return (r.status == 500 && r.body == "internal server error\n") ||
         (r.status == 403 && (r.body == "unknown user\n" || r.body == "no oauth for user\n"));
}

class TwoProcesses : public ::testing::TestWithParam<Kind> {};

// Of the races, what must hold however slow the machine is: never two
// registrations of one name and never two access values for one user, and
// every answer is one the race allows or one of a failed store call. A
// store call may fail when the machine is short of CPU (the memcache kinds
// give up on an operation after 100 ms, mongo after 2 s): each such answer
// must be backed by a store error the services counted, and a round with
// one is made again (at most three times the rounds), as it cannot show
// that every caller got through. At least one round gets through whole.
TEST_P(TwoProcesses, OneRegistrationAndOneAccessValue) {
  const Kind& kind = GetParam();
  Settings env = TestServerStoreEnv(kind.name);
  if (env.empty()) GTEST_SKIP() << "no " << kind.name << " test server in the environment (tests/servers/*.sh)";
  const int adminPorts[2] = {FreePort(), FreePort()};
  env["TARNWICK_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPorts[0]);
  auto a = StartService({}, env);
  env["TARNWICK_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPorts[1]);
  auto b = StartService({}, env);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitForPort(adminPorts[0]) && WaitForPort(adminPorts[1]));
  const int ports[2] = {a->port, b->port};
  for (const auto* svc : {a.get(), b.get()})
    EXPECT_EQ(svc->process->Output().find(kNotAtomicLine) != std::string::npos, !kind.atomic)
        << svc->process->Output();
  auto errorsNow = [&] {
    long x = storeErrors(adminPorts[0]), y = storeErrors(adminPorts[1]);
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    return x + y;
  };

  constexpr int kClients = 40;
  int whole = 0, withFailures = 0;
  for (int round = 0; whole < kind.rounds && round < 3 * kind.rounds; ++round) {
    const std::string name = "scale" + RandomToken(10);
    SCOPED_TRACE(name);
    const long errorsBefore = errorsNow();
    int failed = 0;  // answers of a failed store call
    std::vector<Response> reg = together(ports, kClients, [&](int) { return submit(name); });
    int ok = 0, taken = 0;
    std::string others;  // answers other than 200 and 409, for the failure text
    for (const auto& r : reg) {
      ok += r.status == 200;
      taken += r.status == 409;
      if (r.status != 200 && r.status != 409) {
        others += " " + std::to_string(r.status) + " " + r.body;
        failed += storeFailed(r);
      }
    }
    if (kind.atomic) {
      EXPECT_LE(ok, 1) << others;
      EXPECT_EQ(ok + taken + failed, kClients) << others;
    } else {
      // Not even every answer is 200 or 409 here: s3rver answers some of
      // the overlapping requests with its InternalError.
      EXPECT_GE(ok, 1) << others;
    }

    // A failed registration may have stored the name or not; once any
    // registration answered 200 or 409 the name is stored, and "unknown
    // user" is then a failed lookup.
    const bool registered = ok + taken > 0;
    int unregistered = 0;  // "unknown user" while no registration got through
    auto failedAuth = [&](const Response& r) {
      if (!registered && r.status == 403 && r.body == "unknown user\n") {
        ++unregistered;
        return true;
      }
      failed += storeFailed(r);
      return storeFailed(r);
    };
    std::vector<Response> auth = together(ports, kClients, [&](int) { return authorize(name); });
    std::set<std::string> values;
    for (const auto& r : auth) {
      if (kind.atomic && r.status != 200) {
        EXPECT_TRUE(failedAuth(r)) << r.raw;
      }
      if (r.status == 200) values.insert(r.body);
    }
    if (kind.atomic) {
      EXPECT_LE(values.size(), 1u);
    }
    // Whatever was handed out, every later authorization, in either
    // process, reads one stored value.
    std::string later[2];
    for (int i = 0; i < 2; ++i) {
      Response r;
      for (int tries = 0; tries < 10; ++tries) {
        r = RawRequest(ports[i], authorize(name), 20s);
        if (!kind.atomic || r.status == 200) break;
        const bool failure = failedAuth(r);
        EXPECT_TRUE(failure) << r.raw;
        if (!failure) break;
      }
      later[i] = r.body;
    }
    const long errors = errorsNow() - errorsBefore;
    if (kind.atomic) {
      EXPECT_LE(failed, errors) << "an answer of a failed store call where no store call failed";
    }
    if (kind.atomic && failed + unregistered > 0) {
      // What was handed out is still one value, where there is one.
      ++withFailures;
      if (later[0].size() == 36 && later[1].size() == 36) {
        EXPECT_EQ(later[1], later[0]);
      }
      if (later[0].size() == 36 && !values.empty()) {
        EXPECT_EQ(values.count(later[0]), 1u);
      }
      continue;
    }
    ++whole;
    if (kind.atomic) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(taken, kClients - 1) << others;
      EXPECT_EQ(values.size(), 1u);
    }
    EXPECT_EQ(later[1], later[0]);
    EXPECT_EQ(later[0].size(), 36u);
    if (kind.atomic) {
      EXPECT_EQ(values.count(later[0]), 1u);
    }
  }
  EXPECT_GE(whole, 1) << withFailures << " rounds had a store call fail";
  for (auto* svc : {a.get(), b.get()}) {
    svc->process->Signal(SIGTERM);
    EXPECT_EQ(svc->process->Wait(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(NetworkKinds, TwoProcesses, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
