/*
 * Supports the memcached tests with servers to talk to and with ways to judge what the client did.
 * RawGet and RawStat speak the text protocol over a blocking socket of their own, so their answers
 * do not depend on the client under test. DirectTimeout and TimedOut sort the client's errors by
 * message text, and so must change along with that wording. PrivateMemcached runs a server that a
 * test can stop and restart, while SilentServer listens but never replies.
 */
#include "memcache/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace mctest {

// Splits at commas and drops empty pieces, so "a:1,,b:2," gives two addresses and an empty
// variable gives none.
std::vector<std::string> Servers() {
  std::vector<std::string> out;
  std::string all = testsupport::Env("TW_MEMCACHE_ADDRS");
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find(',', i);
    if (j == std::string::npos) j = all.size();
    if (j > i) out.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// An error passed on from a broken connection can also start with "memcache: " and end with ": i/o
// timeout", since it quotes its cause at the end. Ruling out " closed after " leaves only the call
// that timed out itself.
bool DirectTimeout(const storage::Error& err) {
  if (!err) return false;
  const std::string m = err.message();
  return (m.starts_with("memcache: ") && m.ends_with(": i/o timeout") && m.find(" closed after ") == std::string::npos) ||
         m.starts_with("memcache: connect timeout to ");
}

bool TimedOut(const storage::Error& err) {
  if (!err) return false;
  const std::string m = err.message();
  // The calls written behind the one that timed out, and those of its
  // batch before it (read, their check not back), fail with it.
  for (std::string_view broken :
       {" closed after an earlier operation failed: ", " closed after an operation failed, before this one's reply was checked: "}) {
    // Once this wording is found, the quoted cause alone decides: a connection that broke for a
    // reason other than a timeout gives false here and never reaches DirectTimeout.
    if (size_t at = m.find(broken); m.starts_with("memcache: connection to ") && at != std::string::npos) {
      const std::string cause = m.substr(at + broken.size());
      return (cause.starts_with("memcache: ") && cause.ends_with(": i/o timeout")) ||
             cause.starts_with("memcache: connect timeout to ");
    }
  }
  return DirectTimeout(err);
}

namespace {

// A connection to the memcached at addr ("ip:port"), reads giving up after
// 5 s; -1 when it cannot connect.
int dialServer(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  // inet_pton does no name lookup, so addr must hold a numeric IPv4 address.
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A miss and a failed exchange both give nullopt, but a failure is also recorded against the
// running test.
std::optional<std::string> RawGet(const std::string& addr, const std::string& key) {
  int fd = dialServer(addr);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to " << addr;
    return std::nullopt;
  }
  std::string cmd = "get " + key + "\r\n";
  ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  std::optional<std::string> result;
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = in.substr(0, eol);
      if (line == "END") break;
      if (!line.starts_with("VALUE " + key + " 0 ")) {
        ADD_FAILURE() << "unexpected reply from " << addr << " (flags must be 0): " << line;
        break;
      }
      size_t len = std::stoul(line.substr(line.rfind(' ') + 1));
      // The 7 bytes are "\r\nEND\r\n" after the value. For the value v1 the header ends in " 2",
      // so 2 + 7 bytes must follow its line break. Until they are there the loop reads on and
      // parses again from the start, as a reply may arrive in pieces.
      if (in.size() >= eol + 2 + len + 7) {
        EXPECT_EQ(in.substr(eol + 2 + len), "\r\nEND\r\n");
        result = in.substr(eol + 2, len);
        break;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ADD_FAILURE() << "no complete reply from " << addr;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

// Gives -1 when the server cannot be reached or does not report the name, without failing the
// test.
long RawStat(const std::string& addr, const std::string& name) {
  int fd = dialServer(addr);
  if (fd < 0) return -1;
  long value = -1;
  if (::send(fd, "stats\r\n", 7, MSG_NOSIGNAL) == 7) {
    std::string in;
    char buf[4096];
    while (in.find("END\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // The space after the name stops it from matching a longer name that begins the same way. The
    // 6 added below covers "STAT " and that space.
    size_t at = in.find("STAT " + name + " ");
    if (at != std::string::npos) value = std::stol(in.substr(at + 6 + name.size()));
  }
  ::close(fd);
  return value;
}

// The port is chosen once, so a restarted server comes back at the same address.
PrivateMemcached::PrivateMemcached() : port_(testsupport::FreePort()) {}

bool PrivateMemcached::Start() {
  Stop();
  std::vector<std::string> argv{"/usr/bin/memcached", "-l", "127.0.0.1", "-p", std::to_string(port_), "-U", "0"};
  // memcached refuses to run as root unless -u names a user to switch to.
  if (::getuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
  proc_ = std::make_unique<testsupport::Process>(argv);
  return testsupport::WaitForPort(port_);
}

void PrivateMemcached::Stop() {
  if (!proc_) return;
  // SIGKILL also ends a process that is suspended by SIGSTOP, and waiting for the exit frees the
  // port for the next Start.
  proc_->Signal(SIGKILL);
  proc_->Wait();
  proc_.reset();
}

void PrivateMemcached::Signal(int sig) {
  if (proc_) proc_->Signal(sig);
}

// Binding to port 0 lets the kernel pick one, which getsockname reads back. The kernel completes
// handshakes for a listening socket by itself, so clients can connect although nothing here
// accepts them or answers.
SilentServer::SilentServer(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "cannot listen";
  }
  port_ = ntohs(sa.sin_port);
}

SilentServer::~SilentServer() { ::close(fd_); }

// Takes the connection off the queue and closes it, so each one is reported once. The listening
// socket is non-blocking, so an empty queue gives false at once.
bool SilentServer::HasPendingConnection() {
  int c = ::accept(fd_, nullptr, nullptr);
  if (c < 0) return false;
  ::close(c);
  return true;
}

}  // namespace mctest
