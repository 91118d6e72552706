// A name is registered only where /authorize/<name> reaches it as exactly
// itself. The router cleans the path, so spellings such as "./n" and "n/"
// would be authorized as n, and ".", ".." or "a/b" never: registration
// refuses them (400) before the store sees them, on every kind, and the
// empty name stays registrable. Overlapping registrations of one name give
// exactly one 200. Through the service binary.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Spellings of a fresh name n (where "%" stands) that /authorize cannot
// reach as themselves, and names that it cannot reach at all.
const char* const kRefusedSpellings[] = {"./%", "%/", "/%", "x/../%", "%/.", "a/%", "%//", "../%"};
const char* const kRefusedNames[] = {".", "..", "/", "{}"};
// Spellings that are names of their own.
const char* const kOwnNames[] = {".%", "%.", "..%", "%..", "{}%"};

std::string spell(const char* pattern, const std::string& n) {
  std::string name = pattern;
  if (size_t at = name.find('%'); at != std::string::npos) name.replace(at, 1, n);
  return name;
}

// The name as /authorize/ takes it: every byte escaped.
std::string authorizeTarget(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string t = "/authorize/";
  for (unsigned char c : name) t += {'%', hex[c >> 4], hex[c & 15]};
  return t;
}

struct Kind {
  const char* kind;
  const char* addr;  // a file under a temporary directory; null: a test server's kind
  bool anyName;      // false: the kind refuses some plain names of its own (minio's bucket names)
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.kind; }

std::map<std::string, std::string> settings(const Kind& k, const TempDir& dir) {
  return k.addr ? faults::StoreEnv(k.kind, dir.file(k.addr)) : TestServerStoreEnv(k.kind);
}

class UnreachableNames : public ::testing::TestWithParam<Kind> {};

TEST_P(UnreachableNames, AreRefusedAtSubmit) {
  TempDir dir;
  auto env = settings(GetParam(), dir);
  if (env.empty()) GTEST_SKIP() << "no " << GetParam().kind << " test server in the environment (tests/servers/*.sh)";
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  const std::string n = "u" + RandomToken(10);
  std::vector<std::string> refused;
  for (const char* p : kRefusedSpellings) refused.push_back(spell(p, n));
  for (const char* p : kRefusedNames) refused.push_back(p);
  for (const std::string& name : refused) {
    SCOPED_TRACE("name=" + name);
    for (int i = 0; i < 2; ++i) {
      Response r = RawRequest(svc->port, faults::SubmitRequest(name));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "invalid user name\n");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    }
  }
  // Nothing was stored for them: n itself is free, and each spelling
  // still answers 400, not 409.
  ASSERT_EQ(RawRequest(svc->port, faults::SubmitRequest(n)).status, 200);
  Response access = Get(svc->port, authorizeTarget(n));
  ASSERT_EQ(access.status, 200);
  for (const std::string& name : refused)
    EXPECT_EQ(RawRequest(svc->port, faults::SubmitRequest(name)).status, 400) << name;

  // Names that only look like n are names of their own, reached as such.
  if (GetParam().anyName) {
    for (const char* p : kOwnNames) {
      const std::string name = spell(p, n);
      SCOPED_TRACE("name=" + name);
      EXPECT_EQ(RawRequest(svc->port, faults::SubmitRequest(name)).status, 200);
      EXPECT_EQ(RawRequest(svc->port, faults::SubmitRequest(name)).status, 409);
      Response own = Get(svc->port, authorizeTarget(name));
      EXPECT_EQ(own.status, 200);
      EXPECT_NE(own.body, access.body);
    }
  }
  // The empty name goes to the store as it always did: registered (200,
  // or 409 where a shared server holds it from an earlier run) where the
  // kind takes an empty namespace, 500 where it does not (bolt, mongo).
  int first = RawRequest(svc->port, faults::SubmitRequest("")).status;
  int second = RawRequest(svc->port, faults::SubmitRequest("")).status;
  EXPECT_TRUE(first == 200 || first == 409 || first == 500) << first;
  EXPECT_EQ(second, first == 500 ? 500 : 409);
  EXPECT_EQ(Get(svc->port, authorizeTarget(n)).body, access.body);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreachableNames,
                         ::testing::Values(Kind{"map", "unused", true}, Kind{"cache", "snapshot", true},
                                           Kind{"bolt", "tarnwick.db", true}, Kind{"leveldb", "tarnwick.ldb", true},
                                           Kind{"redis", nullptr, true}, Kind{"dynomite", nullptr, true},
                                           Kind{"memcache", nullptr, true}, Kind{"memcachecluster", nullptr, true},
                                           Kind{"mongo", nullptr, true}, Kind{"minio", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.kind); });

// Overlapping registrations of one fresh name, mixed with its refused
// spellings, give exactly one 200 for it; every spelling gets 400.
class RecordIdentity : public ::testing::TestWithParam<Kind> {};

TEST_P(RecordIdentity, OneRegistrationPerStoredRecord) {
  TempDir dir;
  auto svc = StartService({}, settings(GetParam(), dir));
  ASSERT_TRUE(svc);
  constexpr int kPerSpelling = 10;
  constexpr int kSpellingCount = 1 + sizeof kRefusedSpellings / sizeof kRefusedSpellings[0];
  for (int round = 0; round < 5; ++round) {
    const std::string base = "r" + RandomToken(10);
    std::vector<std::string> names = {base};
    for (const char* p : kRefusedSpellings) names.push_back(spell(p, base));
    std::vector<int> status(kPerSpelling * kSpellingCount);
    Together(static_cast<int>(status.size()), [&](int i) {
      status[i] = RawRequest(svc->port, faults::SubmitRequest(names[i % kSpellingCount]), 10s).status;
    });
    int accepted = 0;
    for (size_t i = 0; i < status.size(); ++i) {
      const std::string& name = names[i % kSpellingCount];
      if (name == base) {
        accepted += status[i] == 200;
        EXPECT_TRUE(status[i] == 200 || status[i] == 409) << name << ": " << status[i];
      } else {
        EXPECT_EQ(status[i], 400) << name;
      }
    }
    EXPECT_EQ(accepted, 1) << base;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordIdentity,
                         ::testing::Values(Kind{"leveldb", "tarnwick.ldb", true}, Kind{"cache", "snapshot", true},
                                           Kind{"bolt", "tarnwick.db", true}, Kind{"map", "unused", true}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
