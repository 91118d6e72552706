/*
 * Drives the MongoDB-backed store through its DB interface and checks the outcome from a second
 * side: an Inspector with its own driver connection reads what the server holds, or plants
 * documents the store did not write. Tests on the shared server get it from NEED_SERVER; none of
 * them deletes what it wrote, so they keep apart by putting a RandomToken into collection or key
 * names. Tests that need a failing, filter-ignoring or stalled server start a private fixture
 * instead. Expected documents are built as canonical extended JSON text by Doc and Binary and
 * compared as plain strings.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mongo/helpers.h"
#include "storage/mongo/mongo.h"

namespace {

using mongotest::Inspector;
using mongotest::PrivateFixture;
using storage::DB;
using storage::Error;
using storage::ErrNotFound;
using storage::ErrNotImpl;
using testsupport::RandomToken;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself. It also declares the local `server` that the rest of the test uses,
// so it can stand once per scope.
#define NEED_SERVER()                                                                                 \
  mongotest::Server server = mongotest::Shared();                                                     \
  if (server.addr.empty())                                                                            \
  GTEST_SKIP() << "TW_MONGO_ADDR is not set: run tests/servers/mongo.sh (the wire fixture) or point " \
                  "TW_MONGO_ADDR/TW_MONGO_USER/TW_MONGO_PASS at a MongoDB"

#define NEED_FIXTURE()                                                                      \
  NEED_SERVER();                                                                            \
  if (!server.fixture) GTEST_SKIP() << "reads the fixture's own view; TW_MONGO_FIXTURE != 1"

// Uses EXPECT because gtest's fatal assertions need a function returning void. A failure therefore
// doesn't stop the test here, and callers must check the pointer before they dereference it.
std::unique_ptr<DB> Open(const mongotest::Server& s) {
  std::unique_ptr<DB> db;
  Error err = storage::mongo::NewMongo(s.addr, {s.user, s.pass}, &db);
  EXPECT_FALSE(err) << err.message();
  return db;
}

// Base64-encodes the bytes and wraps them as a subtype 00 binary value, spaced exactly as the
// strings it is compared with. For "u1" (0x75 0x31) the two-byte branch gives v = 0x753100, whose
// top three 6-bit groups are 29, 19 and 4, so the text is "dTE=".
std::string Binary(const std::string& bytes) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The addition stands on the left because `size() - 2` would wrap around for inputs shorter than
  // two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte such as 0xff could be a negative char, and its sign bits would
    // overwrite the other two bytes of the group.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(b64[(v >> s) & 63]);
  }
  // Zero, one or two bytes are left here. With zero neither branch runs, so an empty input encodes
  // to an empty string without padding.
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    // v has at most 24 bits, so v >> 18 is at most 63 and needs no mask.
    out += {b64[v >> 18], b64[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], '='};
  }
  return "{ \"$binary\" : { \"base64\" : \"" + out + "\", \"subType\" : \"00\" } }";
}

// The id is pasted in without JSON escaping, so it must not hold quotes, backslashes or control
// characters. valueJson is already JSON: the result of Binary, or "null".
std::string Doc(const std::string& id, const std::string& valueJson) {
  return "{ \"_id\" : \"" + id + "\", \"value\" : " + valueJson + " }";
}

TEST(MongoStore, WritesOneDocumentPerKeyInDatabaseNamespace) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  Inspector look(server.addr, server.user, server.pass);
  std::string ns = "alice" + RandomToken();

  struct Case {
    std::string key;
    storage::Value value;
    std::string stored;  // the value field as canonical JSON
  };
  // The explicit length keeps the leading NUL; built from the bare literal, the string would be
  // empty. The value shows that NUL and non-UTF-8 bytes survive the round trip.
  const std::string raw("\0\xff\x01z", 4);
  const Case cases[] = {
      {"users", "u1", Binary("u1")},
      {"empty", "", Binary("")},
      {"raw", raw, Binary(raw)},
      {"absent", std::nullopt, "null"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    ASSERT_FALSE(db->Set(c.key, c.value, {ns}));
    want.push_back(Doc(c.key, c.stored));
    // Starts non-empty so that the "empty" case proves Get really overwrote the output with "".
    std::string got = "stale";
    Error err = db->Get(c.key, {ns}, &got);
    if (c.value) {
      EXPECT_FALSE(err) << c.key << ": " << err.message();
      EXPECT_EQ(got, *c.value) << c.key;
    } else {
      // A key set without a value exists as a document holding null, and reading it gives
      // ErrNotImpl, which callers can tell from a key that was never set.
      EXPECT_EQ(err, ErrNotImpl) << c.key << ": " << err.message();
    }
  }
  std::vector<std::string> docs = look.Documents(ns, server.fixture);
  // A find without a sort promises no order, so both sides are sorted. Comparing the whole lists
  // then also catches surplus documents.
  std::sort(docs.begin(), docs.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(docs, want);
}

TEST(MongoStore, SecondSetReplacesTheDocument) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  std::string ns = "r" + RandomToken();
  ASSERT_FALSE(db->Set("k", "v1", {ns}));
  ASSERT_FALSE(db->Set("k", "second", {ns}));
  std::string got;
  ASSERT_FALSE(db->Get("k", {ns}, &got));
  EXPECT_EQ(got, "second");
  Inspector look(server.addr, server.user, server.pass);
  // Comparing with a one-element list shows that the second Set replaced the document instead of
  // adding another.
  EXPECT_EQ(look.Documents(ns, server.fixture), std::vector<std::string>{Doc("k", Binary("second"))});
  // A present value after an absent one is readable again.
  ASSERT_FALSE(db->Set("k", std::nullopt, {ns}));
  EXPECT_EQ(db->Get("k", {ns}, &got), ErrNotImpl);
  ASSERT_FALSE(db->Set("k", "back", {ns}));
  ASSERT_FALSE(db->Get("k", {ns}, &got));
  EXPECT_EQ(got, "back");
}

// Create inserts only where no document has the key, whoever wrote it,
// and of racing Creates through separate clients (as separate service
// processes hold) exactly one inserts.
TEST(MongoStore, CreateInsertsOnlyWhereNoDocumentIs) {
  NEED_SERVER();
  std::vector<std::unique_ptr<DB>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(Open(server));
  for (const auto& db : stores) ASSERT_TRUE(db);
  DB& db = *stores[0];
  Inspector look(server.addr, server.user, server.pass);
  std::string ns = "c" + RandomToken();

  ASSERT_FALSE(db.Create("users", "u1", {ns}));
  EXPECT_EQ(db.Create("users", "u2", {ns}), storage::ErrExists);
  // A document whose value is null still occupies its key, so the Create that follows must be
  // refused.
  ASSERT_FALSE(db.Set("absent", std::nullopt, {ns}));
  EXPECT_EQ(db.Create("absent", "u3", {ns}), storage::ErrExists);
  std::vector<std::string> docs = look.Documents(ns, server.fixture);
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(docs, (std::vector<std::string>{Doc("absent", "null"), Doc("users", Binary("u1"))}));
  if (server.fixture) {
    EXPECT_EQ(look.LastCommandField(ns, "insert", "writeConcern"), R"({ "v" : { "w" : 1 } })");
  }

  for (int round = 0; round < 5; ++round) {
    const std::string key = "race" + std::to_string(round);
    constexpr int kPerStore = 8;
    // Four stores with eight Creates each make 32 attempts per round. The vector has its full size
    // before the threads start and isn't resized, so each thread writes its own slot without a
    // lock.
    std::vector<Error> errs(stores.size() * kPerStore);
    std::vector<std::thread> threads;
    // i is captured by value because the loop goes on changing it while threads run. Attempt 13,
    // for example, uses stores[1] and writes "v13".
    for (size_t i = 0; i < errs.size(); ++i)
      threads.emplace_back([&, i] { errs[i] = stores[i % stores.size()]->Create(key, "v" + std::to_string(i), {ns}); });
    for (auto& t : threads) t.join();
    int won = -1, exists = 0;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (!errs[i]) {
        // Not fatal, so the loop still classifies the remaining results after a second winner.
        EXPECT_EQ(won, -1) << key << ": two Creates succeeded";
        won = static_cast<int>(i);
      } else {
        EXPECT_EQ(errs[i], storage::ErrExists) << errs[i].message();
        exists += errs[i] == storage::ErrExists;
      }
    }
    ASSERT_NE(won, -1) << key;
    EXPECT_EQ(exists, static_cast<int>(errs.size()) - 1);
    std::string got;
    // The stored value names the attempt that wrote it, so this shows that the Create reporting
    // success is the one whose data was kept.
    ASSERT_FALSE(db.Get(key, {ns}, &got));
    EXPECT_EQ(got, "v" + std::to_string(won));
  }
}

TEST(MongoStore, NoNamespacePartsUseCollectionNamespace) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  // The collection "namespace" isn't private to this run, so the key carries the random part here.
  std::string key = "default-" + RandomToken();
  ASSERT_FALSE(db->Set(key, "d", {}));
  std::string got;
  ASSERT_FALSE(db->Get(key, {"namespace"}, &got));
  EXPECT_EQ(got, "d");
  Inspector look(server.addr, server.user, server.pass);
  std::vector<std::string> docs = look.Documents("namespace", server.fixture);
  // Counts one document instead of comparing the list, since other runs may have left theirs in
  // the same collection.
  EXPECT_EQ(std::count(docs.begin(), docs.end(), Doc(key, Binary("d"))), 1);
}

TEST(MongoStore, GetOfDocumentsItDidNotWrite) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  Inspector look(server.addr, server.user, server.pass);
  std::string ns = "g" + RandomToken();
  struct Case {
    std::string key, json;
    // Error() stands for two outcomes, so the loop tests bytes first: "subtype" has bytes "abc"
    // and must succeed, while "novalue" has none and must fail with something other than the two
    // named errors.
    Error want;  // empty: another error; ErrNotImpl; or none when bytes is set
    std::string bytes;
  };
  const Case cases[] = {
      {"text", R"({"_id": "text", "value": "u1"})", ErrNotImpl, ""},
      {"number", R"({"_id": "number", "value": {"$numberInt": "5"}})", ErrNotImpl, ""},
      {"subtype", R"({"_id": "subtype", "value": {"$binary": {"base64": "YWJj", "subType": "05"}}})", Error(), "abc"},
      {"novalue", R"({"_id": "novalue", "other": 1})", Error(), ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(look.Insert(ns, c.json)) << c.key;
    std::string got;
    Error err = db->Get(c.key, {ns}, &got);
    if (!c.bytes.empty()) {
      EXPECT_FALSE(err) << c.key << ": " << err.message();
      EXPECT_EQ(got, c.bytes);
    } else if (c.want) {
      EXPECT_EQ(err, c.want) << c.key << ": " << err.message();
    } else {
      EXPECT_TRUE(err) << c.key;
      // The document is there and lacks its value field; reporting ErrNotFound would hide that
      // from the caller.
      EXPECT_NE(err, ErrNotFound);
      EXPECT_NE(err, ErrNotImpl);
    }
  }
}

TEST(MongoStore, ListKeepsKeysBetweenTheLimitsInServerOrder) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  std::string ns = "l" + RandomToken();
  // Thirteen braces probe the upper end of a listing without limits: this key is expected in the
  // result, the same key with "x" appended is not, and neither is "~x".
  const std::string braces(13, '}');
  for (const std::string& k : {std::string("d"), std::string("b"), std::string("da"), std::string("a"),
                               std::string("c"), std::string("~x"), std::string("\tx"), std::string(""), braces,
                               braces + "x"}) {
    ASSERT_FALSE(db->Set(k, "v", {ns})) << k;
  }
  struct Case {
    std::vector<std::string_view> limits;
    std::vector<std::string> want;
  };
  // Both limits are inclusive: "b" to "d" keeps "d" but drops "da", which sorts after it. One
  // limit sets the lower end and leaves the default upper end. An empty lower limit brings in ""
  // and "\tx", which the default range leaves out.
  const Case cases[] = {
      {{}, {"a", "b", "c", "d", "da", braces}},
      {{"b", "d"}, {"b", "c", "d"}},
      {{"c"}, {"c", "d", "da", braces}},
      {{"", "b"}, {"", "\tx", "a", "b"}},
      {{"e", "f"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    Error err = db->List({ns}, c.limits, &keys);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(keys, c.want) << "limits " << c.limits.size();
  }
  std::vector<std::string> keys;
  // A collection that was never written lists as empty without an error. This call uses another
  // name, so the last find recorded for ns is still the {"e", "f"} case; that case must stay last
  // for the filter check below.
  EXPECT_FALSE(db->List({"never" + RandomToken()}, {}, &keys));
  EXPECT_TRUE(keys.empty());

  if (!server.fixture) return;
  // The last listing went out as a range on _id asking for _id alone.
  Inspector look(server.addr, server.user, server.pass);
  EXPECT_EQ(look.LastCommandField(ns, "find", "projection"), R"({ "v" : { "_id" : 1 } })");
  EXPECT_EQ(look.LastCommandField(ns, "find", "filter"), R"({ "v" : { "_id" : { "$gte" : "e", "$lte" : "f" } } })");
  EXPECT_EQ(look.LastCommandField(ns, "find", "readConcern"), R"({ "v" : { "level" : "local" } })");
  EXPECT_EQ(look.LastCommandField(ns, "find", "$db"), R"({ "v" : "namespace" })");
  EXPECT_EQ(look.LastCommandField(ns, "update", "writeConcern"), R"({ "v" : { "w" : 1 } })");
}

TEST(MongoStore, ListReadsResultsOfSeveralBatches) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  std::string ns = "b" + RandomToken();
  std::vector<std::string> want;
  // A MongoDB server returns 101 documents in its first batch unless asked otherwise, so 250 go
  // well beyond it.
  for (int i = 0; i < 250; ++i) {
    char key[8];
    // Zero padding makes byte order equal numeric order; unpadded, "k10" would sort before "k2"
    // and want would be in the wrong order.
    snprintf(key, sizeof key, "k%03d", i);
    want.push_back(key);
    ASSERT_FALSE(db->Set(key, "v", {ns}));
  }
  // List appends to the caller's vector, so the entry already in it must stay in front.
  std::vector<std::string> keys{"kept"};
  ASSERT_FALSE(db->List({ns}, {}, &keys));
  want.insert(want.begin(), "kept");
  EXPECT_EQ(keys, want);
}

// A fixture of the test's own, for the tests that leave what the store
// cannot read (an _id that is not a string, a collection whose reads fail):
// on the shared server it would fail every read of all of it (Scan).
struct OwnFixture {
  // Members are initialised in declaration order and the fixture's initialiser reads user and
  // pass, so these must stay declared first.
  const std::string user = "tw", pass = RandomToken();
  PrivateFixture fixture{user, pass};
  mongotest::Server server() const { return {fixture.addr(), user, pass, true}; }
};

TEST(MongoStore, ListFailsOnAnIdThatIsNotAString) {
  // A server keeps numbers out of a range of strings, so only a server that
  // ignores the filter hands one to the store: the fixture's "tw_nofilter".
  OwnFixture own;
  ASSERT_TRUE(own.fixture.ok()) << own.fixture.process().Output();
  const mongotest::Server server = own.server();
  auto db = Open(server);
  ASSERT_TRUE(db);
  Inspector look(server.addr, server.user, server.pass);
  std::string ns = "tw_nofilter" + RandomToken();
  ASSERT_FALSE(db->Set("a", "v", {ns}));
  ASSERT_TRUE(look.Insert(ns, R"({"_id": {"$numberInt": "7"}, "value": null})"));
  std::vector<std::string> keys;
  Error err = db->List({ns}, {}, &keys);
  EXPECT_EQ(err.message(), "_id is not a string");
  // "a" is a valid key in the same collection, yet a failed listing must not hand out a partial
  // result.
  EXPECT_TRUE(keys.empty());
}

TEST(MongoStore, NamespacesTheServerCannotHold) {
  NEED_SERVER();
  auto db = Open(server);
  ASSERT_TRUE(db);
  std::string token = RandomToken();
  const std::string withNul = token + std::string("\0x", 2);
  // An empty part is not the same as no parts, which selects the collection "namespace". The other
  // two hold a NUL and a "$", which MongoDB doesn't allow in collection names.
  for (const std::string& part : {std::string(""), withNul, std::string("bad$") + token}) {
    std::string got;
    std::vector<std::string> keys;
    Error set = db->Set("k", "v", {part});
    Error get = db->Get("k", {part}, &got);
    Error list = db->List({part}, {}, &keys);
    for (const Error& e : {set, get, list}) {
      EXPECT_TRUE(e) << "part of length " << part.size();
      // ErrNotFound would make an unusable name look like a key that is merely absent.
      EXPECT_NE(e, ErrNotFound);
    }
    EXPECT_TRUE(keys.empty());
  }
  // Nothing reached the collection that a cut-off name would have named.
  Inspector look(server.addr, server.user, server.pass);
  EXPECT_TRUE(look.Documents(token, server.fixture).empty());
}

TEST(MongoStore, ServerErrorsComeBackAsErrors) {
  OwnFixture own;
  ASSERT_TRUE(own.fixture.ok()) << own.fixture.process().Output();
  auto db = Open(own.server());
  ASSERT_TRUE(db);
  // The fixture acts on the start of the collection name, so the random token can follow it.
  std::string ns = "tw_fail_find" + RandomToken();
  std::string got;
  std::vector<std::string> keys;
  for (const Error& e :
       {db->Set("k", "v", {ns}), db->Create("k", "v", {ns}), db->Get("k", {ns}, &got), db->List({ns}, {}, &keys)}) {
    EXPECT_NE(e.message().find("failure requested"), std::string::npos) << e.message();
  }
  // A listing whose second batch fails is a failed listing, not a short one.
  ns = "tw_fail_getmore" + RandomToken();
  // Two documents are needed so that there is something left for a second batch to fetch.
  ASSERT_FALSE(db->Set("a", "v", {ns}));
  ASSERT_FALSE(db->Set("b", "v", {ns}));
  Error err = db->List({ns}, {}, &keys);
  EXPECT_NE(err.message().find("getMore failure requested"), std::string::npos) << err.message();
  // keys was also passed to the failed List above, so this covers both failures.
  EXPECT_TRUE(keys.empty());
}

TEST(MongoStore, AddressWithOrWithoutScheme) {
  NEED_SERVER();
  struct Case {
    std::string addr;
    bool ok;
  };
  const Case cases[] = {
      {server.addr, true},
      {"mongodb://" + server.addr, true},
      {"mongodb://" + server.addr + "/?appname=tarnwick", true},
      // The credential of the connection string is replaced by the given one.
      {"someone:AddrSecret9@" + server.addr + "/?authMechanism=SCRAM-SHA-1", true},
      {"mongodb://mongodb://" + server.addr, false},
      {"127.0.0.1:notaport", false},
      {"someone:AddrSecret9@127.0.0.1:notaport", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<DB> db;
    Error err = storage::mongo::NewMongo(c.addr, {server.user, server.pass}, &db);
    EXPECT_EQ(!err, c.ok) << c.addr << ": " << err.message();
    EXPECT_EQ(db != nullptr, c.ok) << c.addr;
    // Error text is likely to be logged, so a password embedded in the address must not appear in
    // it, including when the address can't be parsed.
    EXPECT_EQ(err.message().find("AddrSecret9"), std::string::npos) << err.message();
    if (db) {
      std::string got;
      // A lookup that ends in ErrNotFound shows the store got an answer from the server, beyond
      // merely having been constructed.
      EXPECT_EQ(db->Get("k", {"a" + RandomToken()}, &got), ErrNotFound) << c.addr;
      EXPECT_TRUE(db->Waits(storage::DB::Call::kRead) && db->Waits(storage::DB::Call::kWrite));
    }
  }
}

TEST(MongoStore, RefusedCredentialsFailConstruction) {
  NEED_SERVER();
  const std::string wrong = "Wrong-Secret-4711";
  const std::vector<std::vector<std::string>> cases = {
      {server.user, wrong},
      {"nobody" + RandomToken(), wrong},
      {"", ""},
      {server.user},                          // one entry: no credential at all
      {server.user, server.pass, "third"},   // three entries: no credential either
  };
  for (const auto& auth : cases) {
    std::unique_ptr<DB> db;
    // Credentials are checked during construction, so a caller learns of a refusal here and gets
    // no store, not at its first read or write.
    Error err = storage::mongo::NewMongo(server.addr, auth, &db);
    EXPECT_TRUE(err) << auth.size() << " entries";
    EXPECT_FALSE(db);
    EXPECT_EQ(err.message().find(wrong), std::string::npos) << err.message();
  }
}

TEST(MongoStore, BothScramMechanismsVerifyThePassword) {
  // Checks the server side of the conversations, which the store's default
  // negotiation alone would not reach for SCRAM-SHA-1.
  NEED_SERVER();
  for (const char* mech : {"SCRAM-SHA-1", "SCRAM-SHA-256"}) {
    Inspector right(server.addr, server.user, server.pass, mech);
    EXPECT_EQ(right.Command(R"({"listDatabases": 1, "nameOnly": true})"), "") << mech;
    Inspector wrong(server.addr, server.user, server.pass + "x", mech);
    // libmongoc connects on first use, so a bad password surfaces in the command's error and not
    // when the Inspector is built. This half would catch a server that accepts any password.
    EXPECT_NE(wrong.Command(R"({"listDatabases": 1, "nameOnly": true})"), "") << mech;
  }
}

// A server that takes the connection and then never answers.
TEST(MongoStoreStalled, OperationsAndConstructionGiveUpAfterAboutTwoSeconds) {
  const std::string user = "tw", pass = RandomToken();
  PrivateFixture fixture(user, pass);
  ASSERT_TRUE(fixture.ok()) << fixture.process().Output();
  std::unique_ptr<DB> db;
  Error err = storage::mongo::NewMongo(fixture.addr(), {user, pass}, &db);
  ASSERT_FALSE(err) << err.message();
  // Written while the server still answers, so the key exists and the failing Get below can't be
  // explained by a missing record.
  ASSERT_FALSE(db->Set("k", "v", {"stall"}));

  fixture.process().Signal(SIGUSR1);
  using clock = std::chrono::steady_clock;
  // The signal is handled asynchronously. Timing must not start until the fixture reports the
  // stall, or Get might still be answered; the wait itself ends after 10 s.
  for (auto until = clock::now() + std::chrono::seconds(10);
       fixture.process().Output().find("mongo-fixture: stalled") == std::string::npos;) {
    ASSERT_LT(clock::now(), until) << "the fixture did not stall";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string got;
  std::vector<std::string> keys;
  auto start = clock::now();
  Error get = db->Get("k", {"stall"}, &got);
  auto took = clock::now() - start;
  EXPECT_TRUE(get);
  EXPECT_NE(get, ErrNotFound);
  // Bounded by the store's 2 s, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(6)) << get.message();
  // The lower bound shows that Get waited for an answer; a refused connection, for instance, would
  // fail almost at once.
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << get.message();
  start = clock::now();
  EXPECT_TRUE(db->Set("k", "w", {"stall"}));
  EXPECT_TRUE(db->List({"stall"}, {}, &keys));
  // Covers two calls, each expected to give up after about 2 s, so roughly 4 s plus room for a
  // slow machine.
  EXPECT_LT(clock::now() - start, std::chrono::seconds(10));

  // This fixture is stalled from its start, so the time limit has to hold inside NewMongo itself,
  // before any store exists.
  PrivateFixture silent(user, pass, {"--stall"});
  ASSERT_TRUE(silent.ok());
  std::unique_ptr<DB> none;
  start = clock::now();
  err = storage::mongo::NewMongo(silent.addr(), {user, pass}, &none);
  EXPECT_TRUE(err);
  EXPECT_FALSE(none);
  EXPECT_LT(clock::now() - start, std::chrono::seconds(6)) << err.message();
  EXPECT_EQ(err.message().find(pass), std::string::npos);
}

}  // namespace
