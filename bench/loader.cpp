// A load and connection tool for the memory benchmark (bench/memory.sh).
// It talks only to 127.0.0.1.
//
//   tw_loader hold PORT N
//       opens N keep-alive connections, sends one GET /users/register on
//       each and reads the answer, prints "held N" and keeps them open until
//       standard input closes.
//   tw_loader register PORT N PREFIX [CONNS]
//       registers N new users (POST /users/submit) and then authorizes each
//       once (GET /authorize/<name>), pipelining over CONNS connections
//       (default 8). Prints the count of answers that were not 200 and the
//       bytes of the namespaces, keys and values the service stored for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// An owned socket descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd dial(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads responses until count have arrived; gives how many were not 200.
size_t readResponses(int fd, size_t count, std::string& buf) {
  size_t bad = 0, pos = 0;
  char tmp[65536];
  while (count > 0) {
    size_t end = buf.find("\r\n\r\n", pos);
    if (end != std::string::npos) {
      std::string_view head(buf.data() + pos, end - pos);
      size_t len = 0;
      size_t cl = head.find("Content-Length: ");
      if (cl != std::string_view::npos) len = std::strtoul(head.data() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) {
        if (head.substr(0, 12) != "HTTP/1.1 200") ++bad;
        pos = end + 4 + len;
        --count;
        continue;
      }
    }
    buf.erase(0, pos);
    pos = 0;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection closed with %zu answers missing\n", count);
      std::exit(1);
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, pos);
  return bad;
}

int hold(int port, size_t n) {
  std::vector<Fd> conns;
  conns.reserve(n);
  std::string buf;
  for (size_t i = 0; i < n; ++i) {
    conns.push_back(dial(port));
    sendAll(conns.back().get(), "GET /users/register HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    buf.clear();
    if (readResponses(conns.back().get(), 1, buf) != 0) {
      std::fprintf(stderr, "unexpected answer\n");
      return 1;
    }
  }
  std::printf("held %zu\n", n);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int registerUsers(int port, size_t n, const std::string& prefix, size_t conns) {
  constexpr size_t kDepth = 64;  // requests in flight per connection
  std::atomic<size_t> bad{0};
  auto name = [&](size_t i) { return prefix + std::to_string(i); };
  auto phase = [&](bool authorize) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < conns; ++t) {
      threads.emplace_back([&, t] {
        Fd fd = dial(port);
        std::string out, buf;
        for (size_t i = t; i < n;) {
          out.clear();
          size_t batch = 0;
          for (; batch < kDepth && i < n; ++batch, i += conns) {
            if (authorize) {
              out += "GET /authorize/" + name(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            } else {
              std::string body = "username=" + name(i);
              out += "POST /users/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
            }
          }
          sendAll(fd.get(), out);
          bad += readResponses(fd.get(), batch, buf);
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  phase(false);
  phase(true);
  // What the service keeps per user: "users" under the name (a user id),
  // "access" under the user id (an access value), "token" under the access
  // value (a token value); ids and values are 36-character UUIDs.
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += name(i).size() + 5 + 36 + 36 + 6 + 36 + 36 + 5 + 36;
  std::printf("bad %zu\nkvbytes %zu\n", bad.load(), bytes);
  return bad.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  if (mode == "register" && (argc == 5 || argc == 6))
    return registerUsers(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), argv[4],
                         argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 8);
  std::fprintf(stderr, "usage: tw_loader hold PORT N | register PORT N PREFIX [CONNS]\n");
  return 2;
}
