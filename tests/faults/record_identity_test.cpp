// Registration is atomic per stored record, not per name as typed: on the
// kinds that store under a cleaned composite path, names such as "n",
// "./n" and "n/" reach one record, and overlapping registrations spread
// over them give exactly one 200 for it. Through the service binary.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A spelling of a fresh name n (where "%" stands) and the record it reaches
// on the kinds that clean composite paths: "n/users" or "/n/users".
struct Spelling {
  const char* pattern;
  const char* record;
};
const Spelling kSpellings[] = {
    {"%", "n"}, {"./%", "n"}, {"%/", "n"}, {"/%", "/n"}, {"x/../%", "n"}, {"%/.", "n"},
};

struct Kind {
  const char* kind;
  const char* addr;
  bool cleansPaths;  // false: every spelling is a record of its own
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.kind; }

class RecordIdentity : public ::testing::TestWithParam<Kind> {};

TEST_P(RecordIdentity, OneRegistrationPerStoredRecord) {
  TempDir dir;
  auto svc = StartService({}, faults::StoreEnv(GetParam().kind, dir.file(GetParam().addr)));
  ASSERT_TRUE(svc);
  constexpr int kPerSpelling = 10;
  constexpr int kSpellingCount = sizeof kSpellings / sizeof kSpellings[0];
  for (int round = 0; round < 5; ++round) {
    const std::string base = "r" + RandomToken(10);
    std::vector<std::string> names;
    for (const Spelling& s : kSpellings) {
      std::string name = s.pattern;
      name.replace(name.find('%'), 1, base);
      names.push_back(name);
    }
    std::vector<int> status(kPerSpelling * kSpellingCount);
    Together(static_cast<int>(status.size()), [&](int i) {
      status[i] = RawRequest(svc->port, faults::SubmitRequest(names[i % kSpellingCount]), 10s).status;
    });

    std::map<std::string, int> accepted;  // record -> 200 answers
    for (size_t i = 0; i < status.size(); ++i) {
      const Spelling& s = kSpellings[i % kSpellingCount];
      std::string record = GetParam().cleansPaths ? s.record : s.pattern;
      accepted[record] += status[i] == 200;
      EXPECT_TRUE(status[i] == 200 || status[i] == 409) << names[i % kSpellingCount] << ": " << status[i];
    }
    for (const auto& [record, n] : accepted) EXPECT_EQ(n, 1) << base << ": record " << record;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordIdentity,
                         ::testing::Values(Kind{"leveldb", "tarnwick.ldb", true}, Kind{"cache", "snapshot", true},
                                           Kind{"bolt", "tarnwick.db", false}, Kind{"map", "unused", false}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
