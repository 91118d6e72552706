// The store contract's helpers, the kinds' names, the factory and the
// in-memory store.
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/map/map.h"
#include "storage/table.h"

using namespace storage;

// Passing no parts selects the default name, while a single empty part is an explicit empty
// namespace. Empty parts are dropped before the rest are joined with dots, so "a", "", "b" gives
// "a.b" and not "a..b".
TEST(Contract, ResolveNamespace) {
  EXPECT_EQ(resolveNamespace({}), "namespace");
  EXPECT_EQ(resolveNamespace({""}), "");
  EXPECT_EQ(resolveNamespace({"", ""}), "");
  EXPECT_EQ(resolveNamespace({"alice"}), "alice");
  EXPECT_EQ(resolveNamespace({"a", "", "b"}), "a.b");
}

// The parts are taken by position, lower then upper, and a third is ignored. An empty lower limit
// counts as given and replaces the default space, while the missing upper limit still gets its
// default.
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

// Empty parts are skipped, the rest joined with slashes, and the result is then cleaned: "a" with
// "../../b" becomes "a/../../b", where one ".." cancels "a" and the other stays. Cancelling
// everything gives ".", but having nothing to join gives an empty string.
TEST(Contract, JoinPath) {
  struct Case {
    std::vector<std::string_view> parts;
    const char* want;
  } cases[] = {
      {{"alice", "users"}, "alice/users"}, {{"", "k"}, "k"},        {{"ns", ""}, "ns"},
      {{"ns", "a//b/"}, "ns/a/b"},         {{"ns", "../x"}, "x"},   {{"ns", ".."}, "."},
      {{"a", "../../b"}, "../b"},          {{"/ns", "k"}, "/ns/k"}, {{"/", ".."}, "/"},
      {{}, ""},                            {{"", ""}, ""},          {{"a", "", "b"}, "a/b"},
      {{"a.b", "..."}, "a.b/..."},         {{"a", "."}, "a"},       {{".", "k"}, "k"},
  };
  // Shared by all the cases and not reset between them, so anything left from an earlier result
  // would show, above all where the wanted path is empty.
  std::string buf = "what the buffer held before";
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(Parts(c.parts)), c.want);
    joinPath(Parts(c.parts), &buf);  // replaces the content, reusing the buffer
    EXPECT_EQ(buf, c.want);
  }
}

// Matching ignores case but trims no spaces, and text that names no kind gives -1. Lowering goes
// beyond ASCII: M, U+0130, "nio" finds minio, while U+212A in place of the c in memcache gives
// "memkache", which matches nothing.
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
  for (const Kind& k : Kinds()) {
    EXPECT_EQ(String(k.type), k.name);
    EXPECT_EQ(TypeFromString(k.name), k.type) << k.name;
  }
  EXPECT_EQ(Kinds().size(), 11u);
  EXPECT_EQ(String(Type::MEMCACHECLUSTER), "memcachecluster");
  // Both numbers print alike, but the text parses back only to 11, so -1 does not survive a round
  // trip.
  EXPECT_EQ(String(static_cast<Type>(11)), "<unknown>");
  EXPECT_EQ(String(static_cast<Type>(-1)), "<unknown>");
}

TEST(Factory, KindsWithoutStoreAndShortParameterLists) {
  std::unique_ptr<DB> db;
  // The kind has a table entry but no maker, so New answers for 4 as it does for numbers outside
  // the table.
  EXPECT_FALSE(FindKind(Type::COCKROACH)->make);
  for (int k : {4, -1, 11, 42}) {
    EXPECT_EQ(New(static_cast<Type>(k), {"a", "b", "c"}, &db), ErrNotImpl) << k;
    EXPECT_FALSE(db);
  }
  struct Case {
    Type kind;
    std::vector<std::string> params;
    // The index is the first parameter missing: minio with two finds 0 and 1 and fails at 2. The
    // failure arrives as an ordinary Error.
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
  // Listing a namespace nothing was written to succeeds with no keys.
  EXPECT_FALSE(db->List({}, {}, &keys));
  EXPECT_TRUE(keys.empty());
}

// What the contract suite (store_contract_test.cpp) leaves to the kind:
// the text dump, and the empty key, which other kinds refuse.
TEST(Map, DumpAndEmptyKey) {
  map::Map m;
  EXPECT_EQ(m.String(), "");
  ASSERT_FALSE(m.Set("k", "v", {"n"}));
  // Setting nullopt removes the key.
  ASSERT_FALSE(m.Set("k", std::nullopt, {"n"}));   // the namespace stays in the dump
  ASSERT_FALSE(m.Set("k", std::nullopt, {"never"}));  // makes nothing
  EXPECT_EQ(m.String(), "[n]:[map[]]");

  std::string got;
  ASSERT_FALSE(m.Set("", "e", {"n"}));
  ASSERT_FALSE(m.Get("", {"n"}, &got));
  EXPECT_EQ(got, "e");
  std::vector<std::string> keys;
  ASSERT_FALSE(m.List({"n"}, {}, &keys));
  EXPECT_TRUE(keys.empty()) << "the default lower limit keeps the empty key out";
  // An explicit empty lower limit lets the empty key in, since it sorts before the default space.
  ASSERT_FALSE(m.List({"n"}, {""}, &keys));
  EXPECT_EQ(keys, std::vector<std::string>{""});
  ASSERT_FALSE(m.Set("users", "d", {"a"}));
  // Namespace "a" was written last yet is dumped first.
  EXPECT_EQ(m.String(), "[a]:[map[users:d]],\n[n]:[map[:e]]");
}
