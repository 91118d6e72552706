// The readers of the environment-only TARNWICK_* settings.
#include "config/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr const char* kVar = "TARNWICK_ENV_TEST";

// Keeps unset and empty apart, so that the tables can check that the readers treat both as no
// setting.
void put(const std::optional<std::string>& v) {
  if (v)
    ::setenv(kVar, v->c_str(), 1);
  else
    ::unsetenv(kVar);
}

}  // namespace

// A bare 0 is the one number accepted without a unit; 10 is refused, as are a leading space and a
// negative duration.
TEST(EnvSettings, Durations) {
  struct Case {
    std::optional<std::string> text;
    bool ok;
    std::optional<args::Duration> want;
  };
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", true, std::nullopt},
      {"10s", true, 10s},
      {"1m30s", true, 90s},
      {"250ms", true, 250ms},
      {"0", true, 0s},
      {"10", false, {}},
      {"ten seconds", false, {}},
      {" 10s", false, {}},
      {"-1s", false, {}},
  };
  for (const Case& c : cases) {
    put(c.text);
    // No case expects 7s, so an unset or empty variable must actively reset the result to nullopt
    // to pass.
    std::optional<args::Duration> got = 7s;
    platform::Error err = config::EnvDuration(kVar, &got);
    std::string label = c.text.value_or("<unset>");
    EXPECT_EQ(!err, c.ok) << label << ": " << err;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << label;
    } else {
      // rfind from position 0 can match only at the start, so this demands that the message begin
      // with the variable's name.
      EXPECT_EQ(err.message().rfind(std::string(kVar) + ": ", 0), 0u) << err;
    }
  }
  put(std::nullopt);
}

// Reserved names are refused in any letter case, but only as whole names: Content-Lengths passes.
TEST(EnvSettings, HeaderNames) {
  struct Case {
    std::optional<std::string> text;
    std::string want;  // "!" for an error
  };
  const Case cases[] = {
      {std::nullopt, ""},          {"", ""},
      {"X-Tarnwick-Access", "X-Tarnwick-Access"}, {"x_access.v1~!#$%&'*+^`|", "x_access.v1~!#$%&'*+^`|"},
      {"X Access", "!"},           {"X-Access:", "!"},
      {"X-Access\r\nY", "!"},      {"(x)", "!"},
      {"Content-Length", "!"},     {"CONTENT-TYPE", "!"},
      {"date", "!"},               {"Connection", "!"},
      {"Transfer-Encoding", "!"},  {"Content-Lengths", "Content-Lengths"},
  };
  for (const Case& c : cases) {
    put(c.text);
    // A refused name must leave this value alone, while an unset or empty variable must replace it
    // with an empty string.
    std::string got = "old";
    platform::Error err = config::EnvHeaderName(kVar, &got);
    std::string label = c.text.value_or("<unset>");
    if (c.want == "!") {
      EXPECT_TRUE(err) << label;
      EXPECT_EQ(got, "old") << label;
    } else {
      EXPECT_FALSE(err) << label << ": " << err;
      EXPECT_EQ(got, c.want) << label;
    }
  }
  // Leaves the variable unset for tests that run later in the same process.
  put(std::nullopt);
}
