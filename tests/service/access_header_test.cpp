// TARNWICK_ACCESS_HEADER: the access value copied into a response header of
// 200 authorization answers, for proxies that pass it on; nothing else
// changes, and an unusable header name stops the start.
#include <gtest/gtest.h>

#include "service/fixture.h"
#include "support/support.h"

using testsupport::Get;
using testsupport::Post;

// The service is given the header name in lower case, and one 200 authorization is compared with
// answers that must not carry it.
TEST(AccessHeader, OnlySuccessfulAuthorizationsCarryIt) {
  auto svc = testsupport::StartService({}, {{"TARNWICK_ACCESS_HEADER", "x-tarnwick-access"}});
  ASSERT_TRUE(svc);
  int port = svc->port;
  ASSERT_EQ(Post(port, "/users/submit", "username=alice").status, 200);

  auto ok = Get(port, "/authorize/alice");
  ASSERT_EQ(ok.status, 200);
  ASSERT_EQ(ok.body.size(), 36u);
  EXPECT_EQ(ok.headers["x-tarnwick-access"], ok.body);
  // The headers map is keyed in lower case, so only the raw bytes show that the configured
  // x-tarnwick-access goes out as X-Tarnwick-Access.
  EXPECT_NE(ok.raw.find("\r\nX-Tarnwick-Access: " + ok.body + "\r\n"), std::string::npos) << ok.raw;
  EXPECT_EQ(ok.headers["content-type"], "text/plain; charset=utf-8");

  // An unknown user, a refused name, a 200 from another route and a 404. The status check keeps a
  // lost connection, status 0, from passing as an answer without the header.
  for (const char* target : {"/authorize/bob", "/authorize/%7B%7D", "/users/register", "/nowhere"}) {
    auto r = Get(port, target);
    EXPECT_NE(r.status, 0) << target;
    EXPECT_EQ(r.headers.count("x-tarnwick-access"), 0u) << target;
  }
}

TEST(AccessHeader, UnsetOrEmptyAddsNothing) {
  for (const char* value : {testsupport::kUnset, ""}) {
    auto svc = testsupport::StartService({}, {{"TARNWICK_ACCESS_HEADER", value}});
    ASSERT_TRUE(svc);
    ASSERT_EQ(Post(svc->port, "/users/submit", "username=alice").status, 200);
    auto r = Get(svc->port, "/authorize/alice");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.size(), 4u) << r.raw;  // Content-Type, Content-Length, Date, Connection
  }
}

TEST(AccessHeader, UnusableNamesStopTheStart) {
  // The first three hold a space, a colon and a non-ASCII letter; the rest already have a meaning
  // in HTTP responses and are refused in whatever case they are written.
  for (const char* value : {"X Access", "X-Access:", "X-Äccess", "Content-Length", "content-type", "DATE",
                            "Connection", "transfer-encoding"}) {
    testsupport::Process p({testsupport::kServiceBinary},
                           {{"TARNWICK_ACCESS_HEADER", value}, {"PORT", std::to_string(testsupport::FreePort())}});
    // A port in use also exits with 2, so the output must name the setting as well.
    EXPECT_EQ(p.Wait(), 2) << value;
    EXPECT_NE(p.Output().find("TARNWICK_ACCESS_HEADER: "), std::string::npos) << p.Output();
  }
}

// The records go straight into the inner map, past the service: mallory leads to id-1, and id-1 to
// a value with a line break. Copied as it is, that value would start a Set-Cookie line of its own;
// the answer stays 200 and only the header is left out.
TEST(AccessHeader, StoredValueWithControlBytesStaysOutOfTheHead) {
  auto store = std::make_unique<servicetest::FlakyStore>();
  servicetest::FlakyStore* raw = store.get();
  ASSERT_FALSE(raw->inner.Set("users", std::string_view("id-1"), {"mallory"}));
  ASSERT_FALSE(raw->inner.Set("access", std::string_view("v\r\nSet-Cookie: x=1"), {"id-1"}));
  config::Settings settings;
  settings.accessHeader = "X-Tarnwick-Access";
  servicetest::LiveService live(std::move(store), settings);

  auto r = Get(live.port(), "/authorize/mallory");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("x-tarnwick-access"), 0u) << r.raw;
  EXPECT_EQ(r.headers.count("set-cookie"), 0u) << r.raw;
}
