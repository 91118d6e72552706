// tarnwickctl revoke and delete, on the store and through the running
// service's management port; bad input that must change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include "ctl/helpers.h"

namespace {

using ctltest::Ctl;
using ctltest::Store;

struct Users {
  std::map<std::string, std::string> access;  // name -> access value
};

// Expectations that return early need a void function, so a failed status here is only recorded.
// The body is returned either way, and a caller may then compare an error text instead of an
// access value.
std::string authorize(int port, const std::string& name) {
  testsupport::Response r = testsupport::Get(port, "/authorize/" + name);
  EXPECT_EQ(r.status, 200) << name << ": " << r.raw;
  return r.body;
}

// The assertion returns from this helper alone, so the calling test runs on after a failed
// registration. Names go into the form body unescaped, so only names without special characters
// belong here.
void registerUsers(int port, const std::vector<std::string>& names) {
  for (const std::string& n : names) ASSERT_EQ(testsupport::Post(port, "/users/submit", "username=" + n).status, 200);
}

// The tool opens the leveldb directory itself here, with no management port. The service fills the
// store, the tool is tried once while the service runs and once after it has stopped, and a second
// service reads the result.
TEST(Accounts, RevokeOnTheStoreGivesANewValueAndDropsTheOldToken) {
  testsupport::TempDir dir;
  const Store store{"leveldb", dir.file("db"), "", ""};
  std::string aliceOld, bobOld;
  {
    auto svc = testsupport::StartService({}, store.ServiceEnv());
    ASSERT_TRUE(svc);
    registerUsers(svc->port, {"alice", "bob"});
    // The first authorization gives the user an access value, which is also the namespace of the
    // token record looked up further down.
    aliceOld = authorize(svc->port, "alice");
    bobOld = authorize(svc->port, "bob");
    // While the service holds the store the tool says so and changes nothing.
    std::vector<std::string> args{"revoke"};
    for (const auto& f : store.SingleFlags()) args.push_back(f);
    args.push_back("alice");
    ctltest::Run held = Ctl(args);
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.output.find("in use by another process (lock " + dir.file("db") + "/LOCK"), std::string::npos)
        << held.output;
    // The value is asked for again because an exit status of 1 alone would not show that the store
    // was left as it was.
    EXPECT_EQ(authorize(svc->port, "alice"), aliceOld);
    // The service must have exited before the next run, since it holds the lock that made the
    // first run fail.
    svc->process->Signal(SIGTERM);
    ASSERT_EQ(svc->process->Wait(), 0);
  }
  std::vector<std::string> args{"revoke"};
  for (const auto& f : store.SingleFlags()) args.push_back(f);
  args.push_back("alice");
  ctltest::Run run = Ctl(args);
  ASSERT_EQ(run.status, 0) << run.output;
  auto records = ctltest::Records(store);
  // Records are keyed as namespace, bar, key, so a token is found under the access value and not
  // under the user's name.
  EXPECT_EQ(records.count(aliceOld + "|token"), 0u) << "the old token record is gone";
  EXPECT_EQ(records.count(bobOld + "|token"), 1u) << "the other user's token stays";
  // Two authorized users have three records each, six in all. Revoking alice removes her access
  // and token records, which leaves 6 - 2 = 4.
  EXPECT_EQ(records.size(), 4u) << "alice's user record and bob's three stay";

  auto svc = testsupport::StartService({}, store.ServiceEnv());
  ASSERT_TRUE(svc);
  const std::string aliceNew = authorize(svc->port, "alice");
  EXPECT_EQ(aliceNew.size(), 36u);
  EXPECT_NE(aliceNew, aliceOld);
  EXPECT_EQ(authorize(svc->port, "bob"), bobOld);
}

TEST(Accounts, ThroughTheManagementPortWithTheToken) {
  testsupport::TempDir dir;
  const Store store{"bolt", dir.file("store.db"), "", ""};
  const std::string tokenFile = dir.file("token"), wrongFile = dir.file("wrong");
  // Both token files end in a line end, so the accepted requests below also show that it does not
  // count as part of the token.
  testsupport::WriteFile(tokenFile, "s3cret-" + testsupport::RandomToken(16) + "\n");
  testsupport::WriteFile(wrongFile, "not-the-token\n");
  const int adminPort = testsupport::FreePort();
  auto env = store.ServiceEnv();
  env["TARNWICK_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPort);
  env["TARNWICK_ADMIN_TOKEN_FILE"] = tokenFile;
  auto svc = testsupport::StartService({}, env);
  ASSERT_TRUE(svc);
  // The management port is a listener apart from the service's own port, so it is waited for
  // separately before the tool connects.
  ASSERT_TRUE(testsupport::WaitForPort(adminPort));
  registerUsers(svc->port, {"alice", "bob"});
  // A name that goes into the path percent-encoded ("x%y z").
  ASSERT_EQ(testsupport::Post(svc->port, "/users/submit", "username=x%25y+z").status, 200);
  // The form decoding has turned %25 into a percent sign and the plus into a space, so the third
  // user is stored as "x%y z".
  const std::string aliceOld = authorize(svc->port, "alice");
  const std::string bobOld = authorize(svc->port, "bob");
  const std::string url = "http://127.0.0.1:" + std::to_string(adminPort);

  // A wrong token, or none: 401, and the user stays as it was.
  ctltest::Run wrong = Ctl({"revoke", "-admin", url, "-admin-token-file", wrongFile, "alice"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("answered 401"), std::string::npos) << wrong.output;
  // This request bypasses the tool and carries no Authorization header, which covers the case of
  // no token at all.
  testsupport::Response bare = testsupport::Post(adminPort, "/users/alice/revoke", "");
  EXPECT_EQ(bare.status, 401) << bare.raw;
  EXPECT_EQ(bare.headers["www-authenticate"], "Bearer");
  // One check after both refused requests covers the two of them.
  EXPECT_EQ(authorize(svc->port, "alice"), aliceOld);

  // The token from TARNWICK_ADMIN_TOKEN_FILE, as the service reads it.
  ctltest::Run revoke = Ctl({"revoke", "-admin", url, "alice"}, {{"TARNWICK_ADMIN_TOKEN_FILE", tokenFile}});
  ASSERT_EQ(revoke.status, 0) << revoke.output;
  // The same service process answers, so the revocation has to take effect without a restart.
  const std::string aliceNew = authorize(svc->port, "alice");
  EXPECT_NE(aliceNew, aliceOld);
  EXPECT_EQ(aliceNew.size(), 36u);
  EXPECT_EQ(authorize(svc->port, "bob"), bobOld);

  ctltest::Run del = Ctl({"delete", "-admin", url, "-admin-token-file", tokenFile, "bob"});
  ASSERT_EQ(del.status, 0) << del.output;
  // A deleted user is refused, whereas a revoked one is still known and gets a new value.
  EXPECT_EQ(testsupport::Get(svc->port, "/authorize/bob").status, 403);
  // The tool is given the plain name. Exit status 0 here, with the missing record checked at the
  // end, shows that the encoded path led to the right user.
  EXPECT_EQ(Ctl({"delete", "-admin", url, "-admin-token-file", tokenFile, "x%y z"}).status, 0);
  ctltest::Run none = Ctl({"delete", "-admin", url, "-admin-token-file", tokenFile, "nobody"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("404"), std::string::npos) << none.output;
  EXPECT_EQ(testsupport::Post(svc->port, "/users/submit", "username=bob").status, 200) << "bob can register again";

  // The store file is read directly below, so the service has to finish and let go of it first.
  svc->process->Signal(SIGTERM);
  ASSERT_EQ(svc->process->Wait(), 0);
  auto records = ctltest::Records(store);
  EXPECT_EQ(records.count(aliceOld + "|token"), 0u);
  EXPECT_EQ(records.count("x%y z|users"), 0u);
  // Revoke keeps the user record, where delete removes it. Bob is not checked because he has
  // registered again.
  EXPECT_EQ(records.count("alice|users"), 1u);
}

// The management address is set but no token file is, and the port must still open while its user
// routes stay absent.
TEST(Accounts, UserRoutesAreOffWithoutAToken) {
  testsupport::TempDir dir;
  const int adminPort = testsupport::FreePort();
  auto svc = testsupport::StartService({}, {{"TARNWICK_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(testsupport::WaitForPort(adminPort));
  registerUsers(svc->port, {"alice"});
  const std::string before = authorize(svc->port, "alice");
  // The request is written by hand so that its Bearer header can carry an empty token. The answer
  // must be 404 and not 401: no token, not even an empty one, opens the route.
  testsupport::Response r = testsupport::RawRequest(
      adminPort, "POST /users/alice/revoke HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 404) << r.raw;
  EXPECT_EQ(authorize(svc->port, "alice"), before);
}

TEST(BadInput, GetsAClearErrorAndChangesNothing) {
  testsupport::TempDir dir;
  const Store store{"leveldb", dir.file("db"), "", ""};
  {
    // The store starts with one record and is closed again so that the tool can open it.
    auto db = store.Open();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Set("users", "id-kept", {"kept"}));
    ASSERT_FALSE(db->Close());
  }
  const std::string header = "{\"format\":\"tarnwick-export\",\"version\":1}\n";
  const std::string rec = "{\"ns\":\"new\",\"key\":\"users\",\"value\":\"id-new\"}\n";
  // The closing line states one record. Cut to its first 12 characters it is {"end":true, with no
  // line end, and with the record written twice it disagrees with the 2 found.
  const std::string end = "{\"end\":true,\"records\":1}\n";
  const int closedPort = testsupport::FreePort();
  // A case with a file is run as an import of that file into the store, and its args are ignored.
  // The other cases run their args as they stand.
  struct Case {
    const char* what;
    std::string file;  // an export to import; empty: args only
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"a line cut short", header + rec + end.substr(0, 12), {}, "line 3 is cut short"},
      {"a garbled line", header + "{\"ns\":\"new\",\"key\":\"users\",\"value\":id-new}\n" + end, {}, "line 2: not an export line"},
      {"no closing line", header + rec, {}, "no closing line after line 2: the export is cut short"},
      {"a count that disagrees", header + rec + rec + end, {}, "the closing line counts 1 records, the file holds 2"},
      {"not an export", "hello\n", {}, "line 1: not an export line"},
      {"bad base64", header + "{\"ns\":\"new\",\"key\":\"users\",\"value64\":\"***\"}\n" + end, {}, "value64 is not base64"},
      {"an unknown kind", "", {"count", "-store", "nosuch", "-storeaddr", "x"}, "unknown store kind \"nosuch\""},
      {"an unreachable store", "", {"count", "-store", "redis", "-storeaddr", "127.0.0.1:" + std::to_string(closedPort)},
       "store (redis 127.0.0.1:" + std::to_string(closedPort) + ")"},
      {"an unknown command", "", {"frobnicate"}, "unknown command \"frobnicate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    if (!c.file.empty()) {
      const std::string path = dir.file("export.jsonl");
      testsupport::WriteFile(path, c.file);
      args = {"import", "-i", path};
      for (const auto& f : store.SingleFlags()) args.push_back(f);
    }
    ctltest::Run run = Ctl(args);
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(ctltest::Records(store), (std::map<std::string, std::string>{{"kept|users", "id-kept"}}));
  }
}

// The same three records go out and back in twice, once as plain text and once compressed, and
// each file is then verified against the source. Afterwards a record is deleted from the source to
// make verify fail.
TEST(Export, RoundTripsThroughAFileAndGzipAndVerifies) {
  testsupport::TempDir dir;
  const Store from{"bolt", dir.file("from.db"), "", ""};
  const Store to{"cache", dir.file("snapshot"), "", ""};
  std::map<std::string, std::string> want;
  {
    auto db = from.Open();
    ASSERT_TRUE(db);
    // A value that is not UTF-8, one with quotes and line ends, a name
    // with multi-byte characters.
    const std::pair<std::string, std::string> recs[] = {
        {"alice", std::string("\xff\x00\x01raw", 6)}, {"b\"o\nb", "q\"uote\\\r\n"}, {"\xc3\xa9mile", "plain"}};
    // The first value is built with a length of 6, three raw bytes and "raw", because a plain
    // literal would end at its zero byte.
    for (const auto& [ns, value] : recs) {
      ASSERT_FALSE(db->Set("users", value, {ns}));
      want[ns + "|users"] = value;
    }
    ASSERT_FALSE(db->Close());
  }
  // The second round imports into a store that already holds these records with equal values, and
  // that must succeed too.
  for (const char* name : {"e.jsonl", "e.jsonl.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    std::vector<std::string> args{"export", "-o", path};
    for (const auto& f : from.SingleFlags()) args.push_back(f);
    ctltest::Run run = Ctl(args);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string bytes = testsupport::ReadFile(path);
    // Comparing two truth values checks both directions: the .gz file begins with the gzip
    // signature and the plain one does not.
    EXPECT_EQ(bytes.substr(0, 2) == "\x1f\x8b", std::string(name).ends_with(".gz")) << "gzip by the name";

    std::vector<std::string> imp{"import", "-i", path};
    for (const auto& f : to.SingleFlags()) imp.push_back(f);
    run = Ctl(imp);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ctltest::Records(to), want);

    std::vector<std::string> ver{"verify", "-to-file", path};
    for (const auto& f : from.Flags("from", dir)) ver.push_back(f);
    run = Ctl(ver);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("3 alike, 0 differ"), std::string::npos) << run.output;
  }
  // A store that lacks a record of the export fails verify and says so.
  {
    auto db = from.Open();
    ASSERT_TRUE(db);
    // The export files were written earlier and still hold alice, so the store is now one record
    // short of them.
    ASSERT_FALSE(db->Delete("users", {"alice"}));
    ASSERT_FALSE(db->Close());
  }
  std::vector<std::string> ver{"verify", "-to-file", dir.file("e.jsonl")};
  for (const auto& f : from.Flags("from", dir)) ver.push_back(f);
  ctltest::Run run = Ctl(ver);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("missing: key \"users\" in namespace \"alice\""), std::string::npos) << run.output;

  std::vector<std::string> count{"count"};
  for (const auto& f : from.SingleFlags()) count.push_back(f);
  run = Ctl(count);
  EXPECT_EQ(run.status, 0);
  // Three user records less the deleted one leave 2, and no user was authorized, so the other
  // counts are 0.
  EXPECT_NE(run.output.find("users 2\naccess 0\ntoken 0\nother 0\ntotal 2"), std::string::npos) << run.output;
}

}  // namespace
