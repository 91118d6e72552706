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
#include <sstream>
#include <thread>

#include "support/support.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The service's settings for the kind, from the test servers' variables;
// empty when the server is not there.
using Settings = std::map<std::string, std::string>;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

Settings redisLike(const char* kind, const char* addrVar) {
  std::string addr = Env(addrVar);
  if (addr.empty()) return {};
  return {{"STORE", kind}, {"STOREADDR", addr}, {"STOREUSER", ""}, {"STOREPASS", Env("TW_REDIS_PASS")}};
}

Settings memcacheLike(const char* kind) {
  std::vector<std::string> s = split(Env("TW_MEMCACHE_ADDRS"));
  if (s.size() < 3) return {};
  return {{"STORE", kind}, {"STOREADDR", s[0]}, {"STOREUSER", s[1]}, {"STOREPASS", s[2]}};
}

Settings byVars(const char* kind, const char* addr, const char* user, const char* pass) {
  if (Env(addr).empty()) return {};
  return {{"STORE", kind}, {"STOREADDR", Env(addr)}, {"STOREUSER", Env(user)}, {"STOREPASS", Env(pass)}};
}

struct Kind {
  const char* name;
  Settings (*settings)();
  // False where the kind cannot create atomically across processes: the
  // service must say so at start, and of the race only this is checked:
  // someone registered, and afterwards both processes read one value.
  bool atomic;
  int rounds;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {
    {"redis", [] { return redisLike("redis", "TW_REDIS_ADDR"); }, true, 10},
    {"dynomite", [] { return redisLike("dynomite", "TW_NUTCRACKER_ADDR"); }, true, 10},
    {"memcache", [] { return memcacheLike("memcache"); }, true, 10},
    {"memcachecluster", [] { return memcacheLike("memcachecluster"); }, true, 10},
    {"mongo", [] { return byVars("mongo", "TW_MONGO_ADDR", "TW_MONGO_USER", "TW_MONGO_PASS"); }, true, 10},
    // s3rver ignores If-None-Match on PUT.
    {"minio", [] { return byVars("minio", "TW_S3_ENDPOINT", "TW_S3_ACCESS_KEY", "TW_S3_SECRET_KEY"); }, false, 3},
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

class TwoProcesses : public ::testing::TestWithParam<Kind> {};

TEST_P(TwoProcesses, OneRegistrationAndOneAccessValue) {
  const Kind& kind = GetParam();
  Settings env = kind.settings();
  if (env.empty()) GTEST_SKIP() << "no " << kind.name << " test server in the environment (tests/servers/*.sh)";
  auto a = StartService({}, env);
  auto b = StartService({}, env);
  ASSERT_TRUE(a && b);
  const int ports[2] = {a->port, b->port};
  for (const auto* svc : {a.get(), b.get()})
    EXPECT_EQ(svc->process->Output().find(kNotAtomicLine) != std::string::npos, !kind.atomic)
        << svc->process->Output();

  constexpr int kClients = 40;
  for (int round = 0; round < kind.rounds; ++round) {
    const std::string name = "scale" + RandomToken(10);
    std::vector<Response> reg = together(ports, kClients, [&](int) { return submit(name); });
    int ok = 0, taken = 0;
    std::string others;  // answers other than 200 and 409, for the failure text
    for (const auto& r : reg) {
      ok += r.status == 200;
      taken += r.status == 409;
      if (r.status != 200 && r.status != 409) others += " " + std::to_string(r.status) + " " + r.body;
    }
    if (kind.atomic) {
      EXPECT_EQ(ok, 1) << name;
      EXPECT_EQ(taken, kClients - 1) << name << others;
    } else {
      // Not even every answer is 200 or 409 here: s3rver answers some of
      // the overlapping requests with its InternalError.
      EXPECT_GE(ok, 1) << name << others;
    }

    std::vector<Response> auth = together(ports, kClients, [&](int) { return authorize(name); });
    std::set<std::string> values;
    for (const auto& r : auth) {
      if (kind.atomic) {
        EXPECT_EQ(r.status, 200) << r.raw;
      }
      if (r.status == 200) values.insert(r.body);
    }
    if (kind.atomic) {
      EXPECT_EQ(values.size(), 1u) << name;
    }
    // Whatever was handed out, every later authorization, in either
    // process, reads one stored value.
    std::string later = RawRequest(ports[0], authorize(name), 20s).body;
    EXPECT_EQ(RawRequest(ports[1], authorize(name), 20s).body, later);
    EXPECT_EQ(later.size(), 36u);
    if (kind.atomic) {
      EXPECT_EQ(values.count(later), 1u);
    }
  }
  for (auto* svc : {a.get(), b.get()}) {
    svc->process->Signal(SIGTERM);
    EXPECT_EQ(svc->process->Wait(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(NetworkKinds, TwoProcesses, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
