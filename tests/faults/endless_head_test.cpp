// A client that sends blank lines without end, and never a request line,
// is cut off at the head limit (431, connection closed) instead of having
// every byte held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "faults/faults.h"

namespace {

using namespace testsupport;

TEST(EndlessHead, BlankLinesAreCutOffAtTheHeadLimit) {
  auto svc = StartService({}, {{"STORE", "map"}});
  ASSERT_TRUE(svc);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(svc->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Up to 16 MiB, far past the 1 MiB head limit; sending stops when the
  // server has closed.
  const std::string chunk(64 * 1024, '\n');
  size_t sent = 0;
  while (sent < (16u << 20)) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 16u << 20) << "the server took every byte";
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The reply may be lost to a reset when unread bytes were still queued;
  // if it arrived, it is the 431.
  if (!reply.empty()) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply;
  }
  EXPECT_EQ(Get(svc->port, "/users/register").status, 200);
}

}  // namespace
