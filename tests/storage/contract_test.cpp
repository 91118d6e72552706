// The store contract's helpers, the kinds' names, the factory and the
// in-memory store.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/db.h"
#include "storage/map.h"
#include "support/contract.h"

using namespace storage;

TEST(Contract, ResolveNamespace) {
  EXPECT_EQ(resolveNamespace({}), "namespace");
  EXPECT_EQ(resolveNamespace({""}), "");
  EXPECT_EQ(resolveNamespace({"", ""}), "");
  EXPECT_EQ(resolveNamespace({"alice"}), "alice");
  EXPECT_EQ(resolveNamespace({"a", "", "b"}), "a.b");
}

TEST(Contract, ResolveLimits) {
  Limits d = resolveLimits({});
  EXPECT_EQ(d.lower, " ");
  EXPECT_EQ(d.upper, std::string(13, '}'));
  Limits one = resolveLimits({""});
  EXPECT_EQ(one.lower, "");
  EXPECT_EQ(one.upper, std::string(13, '}'));
  Limits three = resolveLimits({"b", "d", "z"});
  EXPECT_EQ(three.lower, "b");
  EXPECT_EQ(three.upper, "d");
}

TEST(Contract, JoinPath) {
  struct Case {
    std::vector<std::string_view> parts;
    const char* want;
  } cases[] = {
      {{"alice", "users"}, "alice/users"}, {{"", "k"}, "k"},        {{"ns", ""}, "ns"},
      {{"ns", "a//b/"}, "ns/a/b"},         {{"ns", "../x"}, "x"},   {{"ns", ".."}, "."},
      {{"a", "../../b"}, "../b"},          {{"/ns", "k"}, "/ns/k"}, {{"/", ".."}, "/"},
      {{}, ""},                            {{"", ""}, ""},          {{"a", "", "b"}, "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(Parts(c.parts)), c.want);
}

TEST(Contract, TypeNames) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"map", 0},        {"Redis", 1},        {"REDIS", 1},      {"LevelDB", 6},   {"cockroach", 4},
      {"minio", 10},     {"<unknown>", 11},   {"<UNKNOWN>", 11}, {" map", -1},     {"map ", -1},
      {"", -1},          {"\xE2\x84\xAA" "ache", -1},            {"\xC4\xB0nvalid", -1},
      {"memcachecluster", 8},                 {"bolt\xE2\x84\xAA", -1},
      // U+212A KELVIN SIGN lowers to k, U+0130 to i
      {"ca\xE2\x84\xAA" "e", -1},  // "cake" is no kind
      {"mem\xE2\x84\xAA" "ache", -1},
      {"m\xC4\xB0" "nio", 10},     {"\xE2\x84\xAA", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(TypeFromString(c.text)), c.want) << c.text;
  EXPECT_EQ(String(Type::MEMCACHECLUSTER), "memcachecluster");
  EXPECT_EQ(String(static_cast<Type>(11)), "<unknown>");
  EXPECT_EQ(String(static_cast<Type>(-1)), "<unknown>");
}

TEST(Factory, KindsWithoutStoreAndShortParameterLists) {
  std::unique_ptr<DB> db;
  for (int k : {4, -1, 11, 42}) {
    EXPECT_EQ(New(static_cast<Type>(k), {"a", "b", "c"}, &db), ErrNotImpl) << k;
    EXPECT_FALSE(db);
  }
  struct Case {
    Type kind;
    std::vector<std::string> params;
    const char* want;
  } cases[] = {
      {Type::REDIS, {"127.0.0.1:1"}, "panic making redis: runtime error: index out of range [1] with length 1"},
      {Type::BOLT, {}, "panic making bolt: runtime error: index out of range [0] with length 0"},
      {Type::MEMCACHE, {}, "panic making memcache: runtime error: index out of range [0] with length 0"},
      {Type::MINIO, {"a", "b"}, "panic making minio: runtime error: index out of range [2] with length 2"},
  };
  for (const auto& c : cases) {
    Error err = New(c.kind, c.params, &db);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(db);
  }
  EXPECT_FALSE(New(Type::MAP, {}, &db));
  ASSERT_TRUE(db);
  std::vector<std::string> keys;
  EXPECT_FALSE(db->List({}, {}, &keys));
  EXPECT_TRUE(keys.empty());
}

TEST(Map, AbsentAndEmptyValues) {
  Map m;
  std::string v = "junk";
  EXPECT_FALSE(m.Set("k", "", {"n"}));
  EXPECT_FALSE(m.Get("k", {"n"}, &v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(m.Set("k", std::nullopt, {"n"}));
  EXPECT_EQ(m.Get("k", {"n"}, &v), ErrNotFound);
  EXPECT_FALSE(m.Set("k", std::nullopt, {"never"}));
  EXPECT_EQ(m.String(), "[n]:[map[]]");
  std::vector<std::string> keys;
  EXPECT_FALSE(m.List({"never"}, {}, &keys));
  EXPECT_TRUE(keys.empty());
}

TEST(Map, ListBounds) {
  Map m;
  for (const char* k : {"a", "b", "c", "d", "da", "", "\tx", "~y", "}}}}}}}}}}}}}", "}}}}}}}}}}}}}}"})
    ASSERT_FALSE(m.Set(k, "v", {"ns"}));
  std::vector<std::string> keys;
  ASSERT_FALSE(m.List({"ns"}, {"b", "d"}, &keys));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "d"}));
  keys.clear();
  ASSERT_FALSE(m.List({"ns"}, {}, &keys));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "da", "}}}}}}}}}}}}}"}));
}

TEST(Map, CopiesAndSurvivesClose) {
  Map m;
  std::string value = "v1";
  ASSERT_FALSE(m.Set("users", value, {"alice"}));
  value[0] = 'X';
  std::string got;
  EXPECT_FALSE(m.Close());
  ASSERT_FALSE(m.Get("users", {"alice"}, &got));
  EXPECT_EQ(got, "v1");
  EXPECT_EQ(m.Get("users", {}, &got), ErrNotFound);
  EXPECT_FALSE(m.Set("users", "d", {}));
  EXPECT_FALSE(m.Get("users", {"namespace"}, &got));
  EXPECT_EQ(got, "d");
}

TEST(Map, ConcurrentUse) {
  Map m;
  testsupport::CheckConcurrentUse(m, "c");
}
