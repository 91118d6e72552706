/*
 * Checks path cleaning, the identity and printing of errors, and the form and failure of random
 * UUIDs. The path cases run from a table of inputs and expected results, while the other tests
 * build their values directly. The tests share no data, but the UUID test switches a forced
 * failure on and has to switch it off again.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/uuid.h"

TEST(Path, Clean) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},  {"a/./b", "a/b"},   {"/a/../b", "/b"},
      {"/..", "/"},        {"/../../x", "/x"},   {"a/..", "."},       {"../a", "../a"},   {"a/../../b", "../b"},
      {"..", ".."},        {"./", "."},          {"/a/b/..", "/a"},   {"a/b/../../..", ".."},
      {"/authorize/{}", "/authorize/{}"},        {"/.a/..b/...", "/.a/..b/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Clean(c.in), c.out) << c.in;
    // Cleaning a cleaned path must change nothing: "a/../../b" gives "../b", whose leading ".."
    // has to survive a second pass.
    EXPECT_EQ(platform::Clean(platform::Clean(c.in)), c.out) << c.in;
  }
}

TEST(Error, IdentityNotText) {
  platform::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  // Same text, made twice: only the copy equals a, so equality cannot rest on the message.
  platform::Error a = platform::Error::New("x"), b = platform::Error::New("x");
  platform::Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copy);
  EXPECT_FALSE(a == b);
}

// A failed expectation on an error shows its text, not the object's bytes.
TEST(Error, PrintsItsMessage) {
  EXPECT_EQ(::testing::PrintToString(platform::Error()), "no error");
  EXPECT_EQ(::testing::PrintToString(platform::Error::New("disk full")), "error \"disk full\"");
}

TEST(UUID, Version4Text) {
  // The fixed 4 is the UUID version, and [89ab] holds the two variant bits, binary 10, at the top
  // of that digit.
  std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = platform::NewUUID();
    EXPECT_TRUE(std::regex_match(u, re)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  platform::SetRandomFailureForTesting(true);
  // A non-fatal check, so that the reset below runs even when nothing is thrown.
  EXPECT_THROW(platform::NewUUID(), platform::RandomSourceFailure);
  platform::SetRandomFailureForTesting(false);
}
