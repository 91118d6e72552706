// The store contract, checked over every store kind: one table row per kind
// with the answers the contract leaves to the kind (what an absent value
// does, the form of listed keys, the use after Close, the server it needs),
// and the same checks over all of them. Each store is made through the
// factory, as the service makes it; the network kinds talk to the test
// servers that tests/servers/*.sh start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/table.h"
#include "support/contract.h"
#include "support/support.h"

namespace {

using storage::DB;
using storage::ErrExists;
using storage::ErrNotFound;
using storage::ErrNotImpl;
using storage::Error;
using storage::Parts;
using storage::Type;
using V = std::vector<std::string>;

// What Set with an absent value leaves behind.
enum class Absent {
  Deletes,      // no record: Get gives ErrNotFound
  StoresEmpty,  // a record that reads back as an empty value
  Unreadable,   // a record whose Get gives ErrNotImpl (mongo writes null)
};

// The form of the keys that List gives.
enum class Listing {
  Bare,       // the keys as they were set
  Composite,  // namespace, separator, key
  None,       // List always fails
};

// Which calls of a kind wait in their asynchronous form (DB::Waits).
enum class Waiting { None, Writes, All };

struct Kind {
  Type type;
  Absent absent;
  Listing listing;
  char separator;         // between namespace and key, for Composite
  bool ordered;           // List gives ascending byte order
  bool usableAfterClose;  // else every call after Close fails
  bool keepsRecords;      // a new store on the same parameters reads them back
  Waiting waiting;        // Waits(): which asynchronous calls may wait
  const char* noParts;    // the one namespace part that no parts amount to
  const char* server;     // the variable naming the server it needs, or null
  int rounds;             // rounds of the concurrency checks (slow servers get fewer)
};

std::string Name(Type t) { return std::string(storage::String(t)); }
void PrintTo(const Kind& k, std::ostream* os) { *os << Name(k.type); }

// Redis keys are the namespace parts and the key joined, so no parts give
// the key alone, as one empty part does; every other kind resolves no parts
// to the default namespace.
const Kind kKinds[] = {
    // type               absent               listing            sep  ordered usable keeps waiting          no parts     server              rounds
    {Type::MAP,             Absent::Deletes,     Listing::Bare,      0,  false, true,  false, Waiting::None,   "namespace", nullptr,             200},
    {Type::CACHE,           Absent::StoresEmpty, Listing::Composite, '/', false, true,  true, Waiting::None,   "namespace", nullptr,             200},
    {Type::BOLT,            Absent::StoresEmpty, Listing::Bare,      0,  true,  false, true, Waiting::Writes,  "namespace", nullptr,             200},
    {Type::LEVELDB,         Absent::Deletes,     Listing::Bare,      0,  true,  false, true, Waiting::Writes,  "namespace", nullptr,             200},
    {Type::REDIS,           Absent::StoresEmpty, Listing::Composite, '.', false, false, true, Waiting::None,    "",          "TW_REDIS_ADDR",     200},
    {Type::DYNOMITE,        Absent::StoresEmpty, Listing::Composite, '.', false, false, true, Waiting::None,    "",          "TW_REDIS_ADDR",     200},
    {Type::MEMCACHE,        Absent::StoresEmpty, Listing::None,      0,  false, true,  true, Waiting::None,    "namespace", "TW_MEMCACHE_ADDRS", 200},
    {Type::MEMCACHECLUSTER, Absent::StoresEmpty, Listing::None,      0,  false, true,  true, Waiting::None,    "namespace", "TW_MEMCACHE_ADDRS", 200},
    {Type::MONGO,           Absent::Unreadable,  Listing::Bare,      0,  true,  true,  true, Waiting::All,     "namespace", "TW_MONGO_ADDR",     60},
    {Type::MINIO,           Absent::StoresEmpty, Listing::Bare,      0,  true,  false, true, Waiting::All,     "namespace", "TW_S3_ENDPOINT",    40},
};

V split(const std::string& text, char sep) {
  V parts;
  std::stringstream in(text);
  for (std::string p; std::getline(in, p, sep);)
    if (!p.empty()) parts.push_back(p);
  return parts;
}

// The factory parameters of a store of kind k, as the service passes them
// (address, user, password), with files under dir.
V Params(const Kind& k, const testsupport::TempDir& dir) {
  using testsupport::Env;
  switch (k.type) {
    case Type::CACHE:
      return {dir.file("snapshot")};
    case Type::BOLT:
      return {dir.file("store.db")};
    case Type::LEVELDB:
      return {dir.file("db")};
    case Type::REDIS:
    case Type::DYNOMITE:
      return {Env("TW_REDIS_ADDR"), "", Env("TW_REDIS_PASS")};
    case Type::MEMCACHE:
    case Type::MEMCACHECLUSTER:
      return split(Env("TW_MEMCACHE_ADDRS"), ',');  // the further servers take the user and password places
    case Type::MONGO:
      return {Env("TW_MONGO_ADDR"), Env("TW_MONGO_USER"), Env("TW_MONGO_PASS")};
    case Type::MINIO:
      return {Env("TW_S3_ENDPOINT"), Env("TW_S3_ACCESS_KEY"), Env("TW_S3_SECRET_KEY")};
    default:
      return {};
  }
}

class StoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (kind().server && testsupport::Env(kind().server).empty())
      GTEST_SKIP() << kind().server << " is not set: run the tests through scripts/test, which starts the servers";
    db_ = Open();
    ASSERT_TRUE(db_);
  }

  const Kind& kind() const { return GetParam(); }

  std::unique_ptr<DB> Open() {
    std::unique_ptr<DB> db;
    Error err = storage::New(kind().type, Params(kind(), dir_), &db);
    EXPECT_FALSE(err) << err;
    return db;
  }

  // The keys List gives for namespace ns, in the kind's order (sorted when
  // the kind keeps none); fails the test when List fails.
  V List(Parts ns, Parts limits = {}) {
    V keys;
    Error err = db_->List(ns, limits, &keys);
    EXPECT_FALSE(err) << err;
    if (!kind().ordered) std::sort(keys.begin(), keys.end());
    return keys;
  }

  // What List of namespace ns is to give for the bare keys, ascending.
  V Listed(const std::string& ns, V bare) const {
    std::sort(bare.begin(), bare.end());
    if (kind().listing == Listing::Composite)
      for (auto& k : bare) k = ns + kind().separator + k;
    if (!kind().ordered) std::sort(bare.begin(), bare.end());
    return bare;
  }

  bool lists() const { return kind().listing != Listing::None; }

  // A namespace of this test's own, and a valid bucket name too (lower-case
  // letters and digits): tests on one shared server never meet.
  testsupport::TempDir dir_;
  const std::string ns_ = "tw" + testsupport::RandomToken(12);
  std::unique_ptr<DB> db_;
};

TEST_P(StoreContract, MissingRecordsAreNotFound) {
  std::string v;
  EXPECT_EQ(db_->Get("users", {ns_}, &v), ErrNotFound) << "namespace never written";
  ASSERT_FALSE(db_->Set("users", "u1", {ns_}));
  EXPECT_EQ(db_->Get("access", {ns_}, &v), ErrNotFound) << "another key of the namespace";

  V keys;
  Error err = db_->List({ns_ + "never"}, {}, &keys);
  if (lists()) {
    EXPECT_FALSE(err) << err;
  } else {
    // A kind that cannot list says so with an error of its own, not with
    // the factory's ErrNotImpl.
    EXPECT_EQ(err.message(), "not impl");
    EXPECT_NE(err, ErrNotImpl);
  }
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(db_->Waits(storage::DB::Call::kRead), kind().waiting == Waiting::All);
  EXPECT_EQ(db_->Waits(storage::DB::Call::kWrite), kind().waiting != Waiting::None);
}

TEST_P(StoreContract, ValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256 * 256; ++i) bytes.push_back(static_cast<char>(i ^ (i >> 8)));
  const std::string protocolish("v a\0l\r\nEND\r\n", 12);
  std::string given = "first";
  ASSERT_FALSE(db_->Set("k", given, {ns_}));
  given[0] = 'X';  // the store keeps its own copy
  std::string got = "stale and longer than the value";
  ASSERT_FALSE(db_->Get("k", {ns_}, &got));
  EXPECT_EQ(got, "first");

  for (const std::string& value : {bytes, protocolish, std::string("last")}) {
    ASSERT_FALSE(db_->Set("k", value, {ns_})) << value.size() << " bytes";  // replaces
    got = "stale";
    ASSERT_FALSE(db_->Get("k", {ns_}, &got));
    EXPECT_TRUE(got == value) << got.size() << " bytes read, " << value.size() << " written";
  }
  if (lists()) {
    EXPECT_EQ(List({ns_}), Listed(ns_, {"k"})) << "a replaced record is still one record";
  }
}

TEST_P(StoreContract, AbsentAndEmptyValues) {
  ASSERT_FALSE(db_->Set("empty", "", {ns_}));
  ASSERT_FALSE(db_->Set("replaced", "v", {ns_}));
  ASSERT_FALSE(db_->Set("replaced", std::nullopt, {ns_}));
  ASSERT_FALSE(db_->Set("fresh", std::nullopt, {ns_}));  // nothing there before
  ASSERT_FALSE(db_->Set("other", std::nullopt, {ns_ + "never"}));

  std::string got = "stale";
  ASSERT_FALSE(db_->Get("empty", {ns_}, &got)) << "a present empty value is a record";
  EXPECT_EQ(got, "");
  for (const char* key : {"replaced", "fresh"}) {
    SCOPED_TRACE(key);
    got = "stale";
    Error err = db_->Get(key, {ns_}, &got);
    switch (kind().absent) {
      case Absent::Deletes:
        EXPECT_EQ(err, ErrNotFound);
        break;
      case Absent::StoresEmpty:
        EXPECT_FALSE(err) << err;
        EXPECT_EQ(got, "");
        break;
      case Absent::Unreadable:
        EXPECT_EQ(err, ErrNotImpl);
        break;
    }
  }
  if (!lists()) return;
  if (kind().absent == Absent::Deletes) {
    EXPECT_EQ(List({ns_}), Listed(ns_, {"empty"}));
    EXPECT_TRUE(List({ns_ + "never"}).empty());
  } else {
    EXPECT_EQ(List({ns_}), Listed(ns_, {"empty", "fresh", "replaced"}));
  }
}

TEST_P(StoreContract, ListKeepsKeysBetweenTheLimits) {
  const std::string braces(13, '}');
  if (!lists()) {
    ASSERT_FALSE(db_->Set("a", "v", {ns_}));
    for (Parts limits : {Parts{}, Parts{"a", "z"}}) {
      V keys;
      EXPECT_TRUE(db_->List({ns_}, limits, &keys));
      EXPECT_TRUE(keys.empty());
    }
    return;
  }
  for (const std::string& k : V{"d", "a", "da", "c", "b", "~k", "\tk", braces, braces + "x"})
    ASSERT_FALSE(db_->Set(k, "v", {ns_})) << k;

  struct Case {
    std::vector<std::string_view> limits;
    V want;
  };
  const Case cases[] = {
      // The defaults, " " and thirteen "}", keep out a tab, a tilde and what
      // goes on after thirteen braces.
      {{}, {"a", "b", "c", "d", "da", braces}},
      {{"b", "d"}, {"b", "c", "d"}},  // both limits inclusive
      {{"b"}, {"b", "c", "d", "da", braces}},
      {{"b", "d", "a"}, {"b", "c", "d"}},  // a third limit does not count
      {{"\t", "~~"}, {"\tk", "a", "b", "c", "d", "da", braces, braces + "x", "~k"}},
      {{"d", "b"}, {}},
      {{"e", "f"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.limits));
    EXPECT_EQ(List({ns_}, c.limits), Listed(ns_, c.want));
  }
  V keys{"kept"};
  ASSERT_FALSE(db_->List({ns_}, {"b", "c"}, &keys));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "kept") << "List appends";
  EXPECT_EQ(keys.size(), 3u);
}

TEST_P(StoreContract, NamespacesAreKeptApart) {
  // A namespace, one that begins with its name, and one of parts (which
  // join with "."). Redis keys join namespace and key with "." too, so
  // there the listing of a namespace also reaches the records of the
  // namespaces below it.
  const std::string longer = ns_ + "x", joined = ns_ + ".q";
  ASSERT_FALSE(db_->Set("users", "in ns", {ns_}));
  ASSERT_FALSE(db_->Set("users", "in longer", {longer}));
  ASSERT_FALSE(db_->Set("users", "in joined", {ns_, "", "q"}));
  ASSERT_FALSE(db_->Set("only", "v", {longer}));
  const std::string key = "k" + testsupport::RandomToken();  // in the shared default namespace
  ASSERT_FALSE(db_->Set(key, "by no parts", {}));

  struct Case {
    std::vector<std::string_view> ns;
    std::string key, want;
  } cases[] = {
      {{ns_}, "users", "in ns"},
      {{longer}, "users", "in longer"},
      {{joined}, "users", "in joined"},
      {{kind().noParts}, key, "by no parts"},
  };
  for (const auto& c : cases) {
    std::string got;
    ASSERT_FALSE(db_->Get(c.key, c.ns, &got)) << c.ns[0];
    EXPECT_EQ(got, c.want);
  }
  std::string got;
  EXPECT_EQ(db_->Get("only", {ns_}, &got), ErrNotFound);
  if (!lists()) return;
  V inNs{"users"};
  if (kind().listing == Listing::Composite && kind().separator == '.') inNs.push_back("q.users");
  EXPECT_EQ(List({ns_}), Listed(ns_, inNs));
  EXPECT_EQ(List({longer}), Listed(longer, {"only", "users"}));
  EXPECT_EQ(List({ns_, "q"}), Listed(joined, {"users"}));
}

TEST_P(StoreContract, AfterClose) {
  ASSERT_FALSE(db_->Set("users", "u1", {ns_}));
  ASSERT_FALSE(db_->Close());
  EXPECT_FALSE(db_->Close()) << "a second Close is harmless";

  std::string got;
  V keys;
  if (kind().usableAfterClose) {
    ASSERT_FALSE(db_->Get("users", {ns_}, &got));
    EXPECT_EQ(got, "u1");
    EXPECT_FALSE(db_->Set("access", "a1", {ns_}));
    EXPECT_FALSE(db_->Create("fresh", "f1", {ns_}));
    if (lists()) {
      EXPECT_EQ(List({ns_}), Listed(ns_, {"access", "fresh", "users"}));
    }
  } else {
    const Error errs[] = {db_->Get("users", {ns_}, &got), db_->Set("access", "a1", {ns_}),
                          db_->Create("fresh", "f1", {ns_}), db_->List({ns_}, {}, &keys)};
    for (const Error& err : errs) EXPECT_EQ(err, storage::ErrClosed) << "every kind answers with the one value";
    EXPECT_TRUE(keys.empty());
  }
  if (!kind().keepsRecords) return;
  db_.reset();  // a closed store may still hold its file until it goes
  auto again = Open();
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->Get("users", {ns_}, &got)) << "a new store on the same parameters";
  EXPECT_EQ(got, "u1");
  EXPECT_FALSE(again->Close());
}

TEST_P(StoreContract, CreateStoresOnlyWhereNoRecordIs) {
  std::string got;
  ASSERT_FALSE(db_->Create("users", "first", {ns_}));
  ASSERT_FALSE(db_->Get("users", {ns_}, &got));
  EXPECT_EQ(got, "first");
  EXPECT_EQ(db_->Create("users", "second", {ns_}), ErrExists);
  ASSERT_FALSE(db_->Set("users", "set", {ns_}));
  EXPECT_EQ(db_->Create("users", "third", {ns_}), ErrExists);
  ASSERT_FALSE(db_->Get("users", {ns_}, &got));
  EXPECT_EQ(got, "set") << "a refused Create leaves the record as it was";

  // The same key elsewhere is another record; an empty value is a value.
  EXPECT_FALSE(db_->Create("users", "other", {ns_ + "x"}));
  EXPECT_FALSE(db_->Create("empty", "", {ns_}));
  got = "stale";
  ASSERT_FALSE(db_->Get("empty", {ns_}, &got));
  EXPECT_EQ(got, "");
  EXPECT_EQ(db_->Create("empty", "now", {ns_}), ErrExists);

  // Over what an absent value left: nothing where it deletes, else a record.
  ASSERT_FALSE(db_->Set("absent", std::nullopt, {ns_}));
  Error err = db_->Create("absent", "a", {ns_});
  if (kind().absent == Absent::Deletes) {
    EXPECT_FALSE(err) << err;
  } else {
    EXPECT_EQ(err, ErrExists);
  }
  if (lists()) {
    EXPECT_EQ(List({ns_}), Listed(ns_, {"absent", "empty", "users"}));
  }
}

TEST_P(StoreContract, DeleteRemovesOneRecord) {
  ASSERT_FALSE(db_->Set("users", "u1", {ns_}));
  ASSERT_FALSE(db_->Set("access", "a1", {ns_}));
  ASSERT_FALSE(db_->Set("users", "u2", {ns_ + "x"}));
  ASSERT_FALSE(db_->Delete("users", {ns_}));
  std::string got;
  EXPECT_EQ(db_->Get("users", {ns_}, &got), ErrNotFound);
  ASSERT_FALSE(db_->Get("access", {ns_}, &got)) << "the other key of the namespace stays";
  EXPECT_EQ(got, "a1");
  ASSERT_FALSE(db_->Get("users", {ns_ + "x"}, &got)) << "the same key elsewhere stays";
  EXPECT_EQ(got, "u2");
  // Deleting what is not there succeeds, and the record can be made again.
  EXPECT_FALSE(db_->Delete("users", {ns_}));
  EXPECT_FALSE(db_->Delete("token", {ns_ + "never"}));
  EXPECT_FALSE(db_->Create("users", "again", {ns_}));
  ASSERT_FALSE(db_->Get("users", {ns_}, &got));
  EXPECT_EQ(got, "again");
  if (lists()) {
    ASSERT_FALSE(db_->Delete("access", {ns_}));
    EXPECT_EQ(List({ns_}), Listed(ns_, {"users"}));
  }
}

TEST_P(StoreContract, CreateManyGivesEachRecordItsCreatesOutcome) {
  ASSERT_FALSE(db_->Set("users", "there", {ns_ + "a"}));
  const storage::Record page[] = {
      {ns_ + "a", "users", "new"},     // there already: left as it was
      {ns_ + "b", "users", "b1"},      // created
      {ns_ + "b", "users", "b2"},      // the same record again in the page
      {ns_ + "c", "access", "c1"},     // created
  };
  std::vector<Error> errs{ErrNotImpl};  // replaced, not appended to
  db_->CreateMany(page, &errs);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0], ErrExists);
  EXPECT_FALSE(errs[1]) << errs[1];
  EXPECT_EQ(errs[2], ErrExists);
  EXPECT_FALSE(errs[3]) << errs[3];
  const std::pair<std::string, std::string> want[] = {{ns_ + "a", "there"}, {ns_ + "b", "b1"}};
  for (const auto& [ns, value] : want) {
    std::string got;
    ASSERT_FALSE(db_->Get("users", {ns}, &got)) << ns;
    EXPECT_EQ(got, value);
  }
  std::string got;
  ASSERT_FALSE(db_->Get("access", {ns_ + "c"}, &got));
  EXPECT_EQ(got, "c1");
}

TEST_P(StoreContract, ScanGivesEveryRecordOnce) {
  // The service's three keys in namespaces of this test (a name with a dot
  // in it too), values with any bytes.
  const std::string binary("v\0\xff\r\nEND\r\n", 10);
  std::map<std::string, std::string> want;
  int n = 0;
  for (const std::string& ns : {ns_ + "a", ns_ + "b.c", ns_ + "d"}) {
    for (const char* key : {"users", "access", "token"}) {
      std::string value = binary + std::to_string(n++);
      ASSERT_FALSE(db_->Set(key, value, {ns})) << ns << " " << key;
      want[ns + "|" + key] = value;
    }
  }
  ASSERT_FALSE(db_->Delete("token", {ns_ + "d"}));
  want.erase(ns_ + "d|token");
  for (size_t pageSize : {size_t{1}, size_t{4}, size_t{1000}}) {
    SCOPED_TRACE(pageSize);
    EXPECT_EQ(testsupport::ScanUnder(*db_, ns_, pageSize), want);
  }

  // An error of the page ends the scan and comes back.
  const Error stop = Error::New("stop here");
  int pages = 0;
  EXPECT_EQ(db_->Scan(ns_, 1, [&](std::vector<storage::Record>&) {
    ++pages;
    return stop;
  }), stop);
  EXPECT_EQ(pages, 1);
}

TEST_P(StoreContract, ConcurrentUse) {
  testsupport::CheckConcurrentUse(*db_, ns_, lists(), 8, kind().rounds);
}

TEST_P(StoreContract, ConcurrentCreatesOfOneKeyLetOneWin) {
  testsupport::CheckConcurrentCreate(*db_, ns_, 8, kind().rounds / 10);
}

TEST_P(StoreContract, CreateIsAtomicAsTheKindsTableSays) {
  const storage::Kind* row = storage::FindKind(kind().type);
  ASSERT_TRUE(row);
  EXPECT_EQ(db_->CreateIsAtomic(), row->createIsAtomic);
}

// The rows above cover exactly the kinds of the kinds table that have a store.
TEST(StoreContractRows, CoverEveryKindWithAStore) {
  std::vector<Type> want, have;
  for (const storage::Kind& k : storage::Kinds())
    if (k.make) want.push_back(k.type);
  for (const Kind& k : kKinds) have.push_back(k.type);
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreContract, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return Name(info.param.type); });

}  // namespace
