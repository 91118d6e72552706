// Name and endpoint checks of the S3 client, and what a refused name sends
// (nothing): these tests need no server.
#include <gtest/gtest.h>

#include "storage/minio/client.h"
#include "storage/minio/minio.h"
#include "support/support.h"

namespace {

using storage::minio::CheckBucketName;
using storage::minio::CheckObjectName;
using storage::minio::Client;

TEST(NamesTest, BucketNames) {
  struct Case {
    std::string name;
    bool loose, strict;
  };
  const Case cases[] = {
      {"abc", true, true},
      {"a.b-c9", true, true},
      {std::string(63, 'a'), true, true},
      {"Alice", true, false},
      {"my_bucket:x", true, false},
      {"", false, false},
      {"   ", false, false},
      {"ab", false, false},
      {std::string(64, 'a'), false, false},
      {"192.168.1.1", false, false},
      {"999.1.1.1", false, false},
      {"a..b", false, false},
      {"-abc", false, false},
      {"abc-", false, false},
      {".abc", false, false},
      {"ab c", false, false},
      {"ab$c", false, false},
      {"ab/c", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckBucketName(c.name, false).ok(), c.loose) << "'" << c.name << "'";
    EXPECT_EQ(CheckBucketName(c.name, true).ok(), c.strict) << "'" << c.name << "' (strict)";
  }
  EXPECT_EQ(CheckBucketName("ab", false).message(), "Bucket name cannot be shorter than 3 characters");
}

TEST(NamesTest, ObjectNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"k", true},
      {"dir/a b&c", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € and an emoji
      {std::string(1024, 'x'), true},
      {"", false},
      {" \t", false},
      {std::string(1025, 'x'), false},
      {"a\xff", false},
      {"a\xc3", false},          // cut short
      {"\xc0\xaf", false},       // overlong "/"
      {"\xed\xa0\x80", false},   // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(CheckObjectName(c.name).ok(), c.ok) << "'" << c.name << "'";
}

TEST(NamesTest, EndpointSelectsScheme) {
  struct Case {
    std::string addr, base;  // base empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://127.0.0.1:9000", "https://127.0.0.1:9000"},
      {"host:9000", "http://host:9000"},
      {"https://host:9000", "https://host:9000"},
      {"s3.example.com", "http://s3.example.com"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"::1", "http://[::1]"},
      {"", ""},
      {"https://", ""},
      {"http://127.0.0.1:9000", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:70000", ""},
      {"host:9000/path", ""},
      {"/tmp/store", ""},
      {"bad host", ""},
      {"-bad.example", ""},
      {"a:b:c", ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Client> client;
    storage::Error err = Client::Make(c.addr, "k", "s", &client);
    if (c.base.empty()) {
      ASSERT_TRUE(err) << c.addr;
      EXPECT_EQ(client, nullptr);
      std::string endpoint = c.addr.rfind("https://", 0) == 0 ? c.addr.substr(8) : c.addr;
      EXPECT_NE(err.message().find("Endpoint: " + endpoint + " "), std::string::npos) << err.message();
    } else {
      ASSERT_FALSE(err) << c.addr << ": " << err.message();
      EXPECT_EQ(client->BaseURL(), c.base);
    }
  }
}

TEST(NamesTest, SignsOnlyWithBothCredentials) {
  struct Case {
    const char *user, *pass;
    bool signs;
  };
  for (const Case& c : {Case{"k", "s", true}, Case{"", "s", false}, Case{"k", "", false}, Case{"", "", false}}) {
    std::unique_ptr<Client> client;
    ASSERT_FALSE(Client::Make("127.0.0.1:9000", c.user, c.pass, &client));
    EXPECT_EQ(client->Signs(), c.signs) << "'" << c.user << "' '" << c.pass << "'";
  }
}

TEST(NamesTest, BadEndpointFailsTheConstruction) {
  std::unique_ptr<storage::DB> db;
  storage::Error err = storage::minio::NewMinio("/tmp/not an endpoint", "user", "secret", &db);
  ASSERT_TRUE(err);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.message().find("secret"), std::string::npos);
}

// The store points at a port where nothing listens: a request would fail with
// a connection error, so a name error proves nothing was sent.
TEST(NamesTest, RefusedNamesSendNothing) {
  std::unique_ptr<storage::DB> db;
  ASSERT_FALSE(storage::minio::NewMinio("127.0.0.1:" + std::to_string(testsupport::FreePort()), "k", "s", &db));
  struct Case {
    const char* what;
    std::string ns, key, expected;  // expected: the name error; empty: a connection error
  };
  const Case cases[] = {
      {"short bucket", "ab", "k", "Bucket name cannot be shorter than 3 characters"},
      {"ip bucket", "10.0.0.1", "k", "Bucket name cannot be an ip address"},
      {"dotted bucket", "a..b", "k", "Bucket name contains invalid characters"},
      {"empty key", "abc", "", "Object name cannot be empty"},
      {"bad utf-8 key", "abc", "\xff", "Object name with non UTF-8 strings are not supported"},
      {"good names", "abc", "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string v = "old";
    storage::Error get = db->Get(c.key, {c.ns}, &v);
    storage::Error set = db->Set(c.key, "v", {c.ns});
    ASSERT_TRUE(get);
    ASSERT_TRUE(set);
    EXPECT_NE(get, storage::ErrNotFound);
    if (c.expected.empty()) {
      EXPECT_NE(get.message().find("127.0.0.1"), std::string::npos) << get.message();
      EXPECT_NE(set.message().find("127.0.0.1"), std::string::npos) << set.message();
    } else {
      EXPECT_EQ(get.message(), c.expected);
      EXPECT_EQ(set.message(), c.expected);
    }
  }
  std::string v;
  EXPECT_EQ(db->Get("k", {"Bad$Name"}, &v).message(), "Bucket name contains invalid characters");
}

// A listing that fails ends silently; its failure counts as one entry with an
// empty name, kept only when the lower bound is empty.
TEST(NamesTest, FailedListingReportsNoError) {
  std::unique_ptr<storage::DB> db;
  ASSERT_FALSE(storage::minio::NewMinio("127.0.0.1:" + std::to_string(testsupport::FreePort()), "k", "s", &db));
  struct Case {
    std::string ns;
    std::vector<std::string_view> limits;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"abc", {}, {}},
      {"abc", {""}, {""}},
      {"ab", {}, {}},  // refused bucket name
      {"ab", {"", "z"}, {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    EXPECT_FALSE(db->List({c.ns}, c.limits, &keys));
    EXPECT_EQ(keys, c.want) << c.ns << " with " << c.limits.size() << " limits";
  }
}

TEST(NamesTest, NotExistErrors) {
  EXPECT_FALSE(storage::minio::isNotExistErr(storage::Error()));
  EXPECT_TRUE(storage::minio::isNotExistErr(storage::Error::New("NoSuchKey: The specified key does not exist.")));
  EXPECT_TRUE(storage::minio::isNotExistErr(storage::Error::New("bucket does not exist")));
  EXPECT_FALSE(storage::minio::isNotExistErr(storage::Error::New("Does Not Exist")));
  EXPECT_FALSE(storage::minio::isNotExistErr(storage::ErrNotFound));
}

TEST(NamesTest, ClosedStoreFails) {
  std::unique_ptr<storage::DB> db;
  ASSERT_FALSE(storage::minio::NewMinio("127.0.0.1:9000", "k", "s", &db));
  EXPECT_TRUE(db->Waits(storage::DB::Call::kRead) && db->Waits(storage::DB::Call::kWrite));
  EXPECT_FALSE(db->Close());
  std::string v;
  storage::Error err = db->Get("k", {"abc"}, &v);
  EXPECT_TRUE(err);
  EXPECT_NE(err, storage::ErrNotFound);
  EXPECT_TRUE(db->Set("k", "v", {"abc"}));
}

}  // namespace
