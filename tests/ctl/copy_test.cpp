// tarnwickctl copy between every pair of store kinds, with real servers of
// the tool's own (tests/servers/ctl.sh): the service registers and
// authorizes users on the source, the tool copies the store, and the
// service started on the target answers every user with the same access
// value. Then: a copy killed halfway and run again, and conflicts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "ctl/helpers.h"
#include "support/contract.h"

namespace {

using ctltest::Ctl;
using ctltest::Store;
using testsupport::Env;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string p; std::getline(in, p, ',');) out.push_back(p);
  return out;
}

// The kinds these machines run, each on a store of its own: a path under
// dir for the local kinds, the tool's own servers for the network kinds
// (none when the servers are not up).
std::vector<Store> kinds(const testsupport::TempDir& dir, const std::string& tag) {
  std::vector<Store> out{
      {"cache", dir.file(tag + "-snapshot"), "", ""},
      {"bolt", dir.file(tag + "-bolt.db"), "", ""},
      {"leveldb", dir.file(tag + "-leveldb"), "", ""},
  };
  if (Env("TW_CTL_REDIS_ADDR").empty()) return out;
  std::vector<std::string> cluster = split(Env("TW_CTL_CLUSTER_ADDRS"));
  out.push_back({"redis", Env("TW_CTL_REDIS_ADDR"), "", Env("TW_CTL_REDIS_PASS")});
  out.push_back({"dynomite", Env("TW_CTL_DYNOMITE_ADDR"), "", Env("TW_CTL_DYNOMITE_PASS")});
  out.push_back({"memcache", Env("TW_CTL_MEMCACHE_ADDR"), "", ""});
  if (cluster.size() == 3) out.push_back({"memcachecluster", cluster[0], cluster[1], cluster[2]});
  out.push_back({"mongo", Env("TW_CTL_MONGO_ADDR"), Env("TW_CTL_MONGO_USER"), Env("TW_CTL_MONGO_PASS")});
  out.push_back({"minio", Env("TW_CTL_S3_ENDPOINT"), Env("TW_CTL_S3_ACCESS_KEY"), Env("TW_CTL_S3_SECRET_KEY")});
  return out;
}

bool serversUp() {
  if (!Env("TW_CTL_REDIS_ADDR").empty()) return true;
  return false;
}

// Removes the records of want from the store s (the network stores are
// shared by every case of the table).
void removeRecords(const Store& s, const std::map<std::string, std::string>& want) {
  auto db = s.Open();
  ASSERT_TRUE(db);
  for (const auto& [id, value] : want) {
    size_t bar = id.rfind('|');
    ASSERT_FALSE(db->Delete(id.substr(bar + 1), {id.substr(0, bar)})) << s.kind << " " << id;
  }
  (void)db->Close();
}

// The access values of users, as the service on s answers them.
std::map<std::string, std::string> authorizeAll(const Store& s, const std::vector<std::string>& users) {
  std::map<std::string, std::string> access;
  auto svc = testsupport::StartService({}, s.ServiceEnv());
  if (!svc) return access;
  for (const std::string& u : users) {
    testsupport::Response r = testsupport::Get(svc->port, "/authorize/" + u);
    EXPECT_EQ(r.status, 200) << s.kind << " " << u << ": " << r.raw;
    access[u] = r.body;
  }
  svc->process->Signal(SIGTERM);  // the cache kind writes its snapshot
  EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  return access;
}

TEST(Copy, EveryPairOfKinds) {
  if (!serversUp()) {
    if (Env("TW_REQUIRE_SERVERS") == "1") FAIL() << "TW_CTL_* not set: tests/servers/ctl.sh did not run";
    GTEST_SKIP() << "TW_CTL_* not set: run through scripts/test, which starts the tool's servers";
  }
  testsupport::TempDir dir;
  const std::vector<Store> sources = kinds(dir, "src");
  ASSERT_GE(sources.size(), 9u);
  // The tool's servers serve this test alone: whatever an earlier run left
  // goes first.
  for (const Store& s : sources) removeRecords(s, ctltest::Records(s));
  int pairs = 0;
  for (size_t si = 0; si < sources.size(); ++si) {
    const Store& from = sources[si];
    SCOPED_TRACE("from " + from.kind);
    // Users registered and authorized on the source by the service.
    std::vector<std::string> users;
    for (int i = 0; i < 2; ++i) users.push_back("u" + testsupport::RandomToken(10));
    {
      auto svc = testsupport::StartService({}, from.ServiceEnv());
      ASSERT_TRUE(svc);
      for (const std::string& u : users)
        ASSERT_EQ(testsupport::Post(svc->port, "/users/submit", "username=" + u).status, 200) << u;
      svc->process->Signal(SIGTERM);
      ASSERT_EQ(svc->process->Wait(), 0) << svc->process->Output();
    }
    const std::map<std::string, std::string> access = authorizeAll(from, users);
    ASSERT_EQ(access.size(), users.size());
    const std::map<std::string, std::string> records = ctltest::Records(from);
    ASSERT_EQ(records.size(), 3 * users.size()) << "the source holds exactly the users' records";

    std::vector<Store> targets = kinds(dir, "to" + std::to_string(si));
    for (const Store& to : targets) {
      if (to.kind == from.kind) continue;
      SCOPED_TRACE("to " + to.kind);
      testsupport::TempDir pw;
      std::vector<std::string> args{"copy"};
      for (const auto& f : from.Flags("from", pw)) args.push_back(f);
      for (const auto& f : to.Flags("to", pw)) args.push_back(f);
      ctltest::Run run = Ctl(args);
      ASSERT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find(std::to_string(records.size()) + " records read: " + std::to_string(records.size()) +
                                " created"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(authorizeAll(to, users), access);
      removeRecords(to, records);
      ++pairs;
    }
    removeRecords(from, records);
  }
  EXPECT_EQ(pairs, static_cast<int>(sources.size() * (sources.size() - 1)));
}

// A source of n users' records (made directly, not through the service)
// in namespaces that begin with prefix.
std::map<std::string, std::string> seed(storage::DB& db, const std::string& prefix, int n) {
  std::map<std::string, std::string> want;
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    const std::pair<std::string, std::string> recs[] = {{prefix + "n" + id, "users"},
                                                        {prefix + "i" + id, "access"},
                                                        {prefix + "a" + id, "token"}};
    for (const auto& [ns, key] : recs) {
      std::string value = "v" + id + key;
      EXPECT_FALSE(db.Set(key, value, {ns}));
      want[ns + "|" + key] = value;
    }
  }
  return want;
}

TEST(Copy, KilledHalfwayAndRunAgainEndsWithTheSourceRecords) {
  if (Env("TW_MONGO_ADDR").empty()) {
    if (Env("TW_REQUIRE_SERVERS") == "1") FAIL() << "TW_MONGO_ADDR not set";
    GTEST_SKIP() << "TW_MONGO_ADDR not set";
  }
  testsupport::TempDir dir;
  const Store from{"leveldb", dir.file("source"), "", ""};
  // The mongo fixture takes one write at a time: with one writer the copy
  // lasts long enough to be caught halfway. The shared fixture: the records
  // are told apart by their namespaces' prefix.
  const Store to{"mongo", Env("TW_MONGO_ADDR"), Env("TW_MONGO_USER"), Env("TW_MONGO_PASS")};
  const std::string prefix = "k" + testsupport::RandomToken(8);
  std::map<std::string, std::string> want;
  {
    auto db = from.Open();
    ASSERT_TRUE(db);
    want = seed(*db, prefix, 1500);
    ASSERT_FALSE(db->Close());
  }
  std::vector<std::string> args{"copy", "-threads", "1"};
  for (const auto& f : from.Flags("from", dir)) args.push_back(f);
  for (const auto& f : to.Flags("to", dir)) args.push_back(f);
  // The source gives its records in the order of its composite keys.
  std::vector<std::pair<std::string, std::string>> order;  // (namespace, key)
  for (const auto& [id, value] : want) order.emplace_back(id.substr(0, id.rfind('|')), id.substr(id.rfind('|') + 1));
  std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
    return x.first + "/" + x.second < y.first + "/" + y.second;
  });
  auto target = to.Open();
  ASSERT_TRUE(target);
  std::string got;
  {
    std::vector<std::string> argv{ctltest::kCtlBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process copy(argv);
    // Once a record a quarter of the way in has arrived, the copy is under
    // way and far from done.
    const auto& [ns, key] = order[order.size() / 4];
    while (target->Get(key, {ns}, &got) == storage::ErrNotFound) {
      ASSERT_TRUE(copy.Running()) << "the copy ended before it was a quarter through:\n" << copy.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(copy.Running()) << copy.Output();
    copy.Signal(SIGKILL);
    ASSERT_EQ(copy.Wait(), 128 + SIGKILL);
    EXPECT_EQ(target->Get(order.back().second, {order.back().first}, &got), storage::ErrNotFound)
        << "the killed copy was not halfway";
  }
  ctltest::Run again = Ctl(args);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find(std::to_string(want.size()) + " records read"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("0 conflicts, 0 errors"), std::string::npos) << again.output;
  size_t alike = 0;
  for (const auto& [ns, key] : order) {
    got.clear();
    if (!target->Get(key, {ns}, &got) && got == want[ns + "|" + key]) ++alike;
  }
  EXPECT_EQ(alike, want.size()) << "every record of the source, with its value";
  removeRecords(to, want);
}

TEST(Copy, ConflictsAreReportedAndNeverOverwritten) {
  testsupport::TempDir dir;
  const Store from{"bolt", dir.file("from.db"), "", ""};
  const Store to{"leveldb", dir.file("to"), "", ""};
  {
    auto src = from.Open();
    auto dst = to.Open();
    ASSERT_TRUE(src && dst);
    for (const char* u : {"alice", "bob", "carol"}) ASSERT_FALSE(src->Set("users", std::string("id-") + u, {u}));
    ASSERT_FALSE(dst->Set("users", "id-bob", {"bob"}));        // the same value: already there
    ASSERT_FALSE(dst->Set("users", "other-id", {"carol"}));    // another value: a conflict
    ASSERT_FALSE(dst->Set("users", "id-dave", {"dave"}));      // only in the target
    ASSERT_FALSE(src->Close());
    ASSERT_FALSE(dst->Close());
  }
  std::vector<std::string> args{"copy"};
  for (const auto& f : from.Flags("from", dir)) args.push_back(f);
  for (const auto& f : to.Flags("to", dir)) args.push_back(f);

  // verify holds the two stores against each other, both ways.
  std::vector<std::string> ver{"verify"};
  for (const auto& f : from.Flags("from", dir)) ver.push_back(f);
  for (const auto& f : to.Flags("to", dir)) ver.push_back(f);
  ctltest::Run run = Ctl(ver);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("differs: key \"users\" in namespace \"carol\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("missing: key \"users\" in namespace \"dave\" is not in the from store"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("missing: key \"users\" in namespace \"alice\" is not in the to store"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("3 records in the from store, 3 in the to store: 1 alike, 1 differ, 1 only in the from "
                            "store, 1 only in the to store"),
            std::string::npos)
      << run.output;

  run = Ctl(args);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("conflict: key \"users\" in namespace \"carol\""), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("3 records read: 1 created, 1 already there, 1 conflicts"), std::string::npos)
      << run.output;
  std::map<std::string, std::string> held = {
      {"alice|users", "id-alice"}, {"bob|users", "id-bob"}, {"carol|users", "other-id"}, {"dave|users", "id-dave"}};
  EXPECT_EQ(ctltest::Records(to), held) << "the conflicting record keeps its value";

  run = Ctl(args);  // again: still a conflict, still untouched
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(ctltest::Records(to), held);

  args.push_back("-overwrite");
  run = Ctl(args);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("1 overwritten"), std::string::npos) << run.output;
  held["carol|users"] = "id-carol";
  EXPECT_EQ(ctltest::Records(to), held);
}

}  // namespace
