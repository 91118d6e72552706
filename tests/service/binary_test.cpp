// The built binary: start-up, the HTTP layer's handling of bad and unusual
// requests, and the orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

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
  // The second authorization must read the value the first one created, not make another.
  EXPECT_EQ(Get(svc->port, "/authorize/alice").body, a.body);

  svc->process->Signal(SIGTERM);
  // Wait comes before the search for the last log line, as that line is only sure to be in the
  // output once the process has ended.
  EXPECT_EQ(svc->process->Wait(), 0);
  EXPECT_NE(svc->process->Output().find(" stopped\n"), std::string::npos) << svc->process->Output();
}

TEST(Binary, StartFailuresExitWithStatus2) {
  {
    // The port is a free one, so the store name is the only thing that can stop this start.
    Process p({kServiceBinary}, {{"STORE", "cockroach"}, {"PORT", std::to_string(FreePort())}});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Output(), "not implemented\n");  // nothing logged before
  }
  {
    // This service holds its port until the end of the block, so the second process finds it
    // taken. The start line is expected in the second one's output too: it is logged although the
    // bind fails.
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

namespace {

// Whether a TCP connection to the loopback address of the family (127.0.0.1
// or ::1) and port is accepted.
bool dials(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Large enough for either family's address; len then tells connect how much of it is used.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // Nothing is sent: a completed handshake is enough, and on loopback a port without a listener
  // refuses at once.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// Binds ::1 with port 0, so the system picks a free port and only a missing IPv6 loopback address,
// or missing IPv6 as a whole, makes it fail.
bool haveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// TARNWICK_LISTEN_HOST narrows the service port to one address; the port
// still comes from PORT, and unset keeps every interface.
TEST(Binary, ListenHostBindsOneAddress) {
  const bool v6 = haveIPv6Loopback();
  struct Case {
    const char* host;  // nullptr: unset
    bool v4, v6;       // which loopback addresses answer
    const char* shown; // the address in the start line, before ":port"
  } cases[] = {{"127.0.0.1", true, false, "127.0.0.1"},
               {"localhost", true, false, "127.0.0.1"},
               {"::1", false, true, "[::1]"},
               {nullptr, true, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "unset");
    // Only a case that answers on IPv6 alone is skipped. The unset case answers on both and still
    // runs, over IPv4.
    if (c.v6 && !c.v4 && !v6) {
      std::printf("no IPv6 loopback here: the ::1 case is not run\n");
      continue;
    }
    const int port = FreePort();
    Process p({kServiceBinary}, {{"PORT", std::to_string(port)}, {"TARNWICK_LISTEN_HOST", c.host ? c.host : kUnset}});
    const int family = c.v4 ? AF_INET : AF_INET6;
    bool up = false;
    // Up to 1000 tries 20 ms apart, so about 20 s at least before giving up; a process that has
    // exited ends the wait early.
    for (int i = 0; i < 1000 && !up && p.Running(); ++i) {
      up = dials(family, port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << p.Output();
    // One listener serves: the other family is refused at once (or served,
    // for every interface).
    if (v6) {
      // Without an IPv6 loopback dials gives false whatever the service does, and the unset case,
      // which expects true, would fail for the wrong reason.
      EXPECT_EQ(dials(AF_INET6, port), c.v6);
    }
    EXPECT_EQ(dials(AF_INET, port), c.v4);
    // An IPv6 address stands in brackets to keep its colons apart from the port's. With the host
    // unset and port 8080 the line ends in "listening on :8080".
    EXPECT_NE(p.Output().find(std::string("listening on ") + c.shown + ":" + std::to_string(port) + "\n"),
              std::string::npos)
        << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  // A name other than localhost, an address with a port, a bracketed one, the short and
  // hexadecimal forms that inet_aton would take, and an address with a zone.
  for (const char* bad : {"example.com", "127.0.0.1:80", "[::1]", "1.2.3", "0x7f.1", "fe80::1%lo"}) {
    Process p({kServiceBinary}, {{"PORT", std::to_string(FreePort())}, {"TARNWICK_LISTEN_HOST", bad}});
    EXPECT_EQ(p.Wait(), 2) << bad;
    // The whole output is compared, so a start line logged before the refusal would fail this.
    EXPECT_EQ(p.Output(), std::string("TARNWICK_LISTEN_HOST: \"") + bad + "\": not an IPv4 or IPv6 address or localhost\n");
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

  // A keep-alive client that sends each request once the answer to the one
  // before is in (the connection is idle in between): each request is
  // answered once, in order, and nothing more comes.
  {
    const int fd = DialLoopback(port);
    ASSERT_GE(fd, 0);
    timeval patience{60, 0};  // a server that stops answering fails the test, not hangs it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // The statuses of the whole answers at the start of in.
    auto statuses = [](const std::string& in) {
      std::string codes;
      for (size_t pos = 0;;) {
        const size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        const size_t cl = in.find("Content-Length: ", pos);
        const size_t len = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
        if (in.size() < end + 4 + len) break;
        codes += in.substr(pos + 9, 3) + " ";
        pos = end + 4 + len;
      }
      return codes;
    };
    const std::vector<std::string> paths = {"/users/register", "/nothing", "/nothing", "/users/register"};
    std::string in, want;
    for (size_t i = 0; i < paths.size(); ++i) {
      const bool last = i + 1 == paths.size();
      const std::string req =
          "GET " + paths[i] + " HTTP/1.1\r\nHost: x\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
      ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      want += paths[i] == "/nothing" ? "404 " : "200 ";
      char buf[4096];
      ssize_t n = 1;
      // The last answer: until the server closes; the others: until whole.
      while (n > 0 && (last || statuses(in).size() < want.size())) {
        n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) in.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    EXPECT_EQ(statuses(in), want) << in;
    size_t heads = 0;
    for (size_t pos = 0; (pos = in.find("HTTP/1.1 ", pos)) != std::string::npos; ++pos) ++heads;
    EXPECT_EQ(heads, paths.size()) << in;
  }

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
