// The built binary: start-up, the HTTP layer's handling of bad and unusual
// requests, and the orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/support.h"

using namespace testsupport;

TEST(Binary, StartsLogsServesAndStopsInOrder) {
  auto svc = StartService();
  ASSERT_TRUE(svc);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listening on :)" + std::to_string(svc->port) + "\n");
  EXPECT_TRUE(std::regex_search(svc->process->Output(), line)) << svc->process->Output();

  EXPECT_EQ(Post(svc->port, "/users/submit", "username=alice").status, 200);
  auto a = Get(svc->port, "/authorize/alice");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 36u);
  EXPECT_EQ(Get(svc->port, "/authorize/alice").body, a.body);

  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0);
  EXPECT_NE(svc->process->Output().find(" stopped\n"), std::string::npos) << svc->process->Output();
}

TEST(Binary, StartFailuresExitWithStatus2) {
  {
    Process p({kServiceBinary}, {{"STORE", "cockroach"}, {"PORT", std::to_string(FreePort())}});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Output(), "not implemented\n");  // nothing logged before
  }
  {
    auto first = StartService();
    ASSERT_TRUE(first);
    Process p({kServiceBinary}, {{"PORT", std::to_string(first->port)}});
    EXPECT_EQ(p.Wait(), 2);
    std::string out = p.Output();
    EXPECT_NE(out.find("listening on :" + std::to_string(first->port)), std::string::npos) << out;
    EXPECT_NE(out.find("listen tcp :" + std::to_string(first->port) + ": bind: address already in use"),
              std::string::npos)
        << out;
  }
}

TEST(Binary, HttpLayer) {
  auto svc = StartService();
  ASSERT_TRUE(svc);
  const int port = svc->port;

  // Malformed requests: 400 and the connection is closed.
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /x HTTP/9.9\r\n\r\n"}) {
    auto r = RawRequest(port, bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  // Headers over 1 MiB: 431.
  std::string big = "GET /users/register HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
  EXPECT_EQ(RawRequest(port, big).status, 431);

  // Pipelined requests are answered in order on one connection.
  std::string p = RawExchange(port,
                              "GET /users/register HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(p.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << p;
  size_t second = p.find("HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(second, std::string::npos) << p;
  EXPECT_GT(second, p.find("</html>"));

  // HTTP/1.0 closes unless asked to keep alive; HEAD has no body.
  auto old = RawRequest(port, "GET /users/register HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.headers["connection"], "close");
  auto head = RawRequest(port, "HEAD /users/register HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.headers["content-length"], "245");
  EXPECT_EQ(head.body, "");

  // Chunked bodies and Expect: 100-continue.
  auto chunked = RawRequest(port,
                            "POST /users/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n"
                            "5\r\nusern\r\n9\r\name=chunk\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  auto cont = RawRequest(port,
                         "POST /users/submit HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 14\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\nusername=chunk");
  EXPECT_EQ(cont.status, 409);
  EXPECT_NE(cont.raw.find("user already exists"), std::string::npos);

  // The error reply's exact bytes (but for the Date header).
  auto nf = Get(port, "/");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_TRUE(svc->process->Running());
}
