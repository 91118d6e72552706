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
//   tw_loader flood PORT CLIENTS DEPTH [THREADS]
//       CLIENTS connections each pipeline DEPTH requests (GET
//       /users/register) at once and read every answer, over THREADS
//       threads (default 4); meanwhile a probe opens a new connection every
//       5 ms and times its first answer, from before the connect to the
//       answer's last byte. Prints the flood's requests per second and the
//       probes' count, p50, p99 and worst in milliseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// Counts the whole answers at the front of buf and drops them; true when
// every one so far was 200.
bool takeAnswers(std::string& buf, size_t* count) {
  bool ok = true;
  size_t pos = 0;
  for (;;) {
    size_t end = buf.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    size_t cl = buf.find("Content-Length: ", pos);
    size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
    if (buf.size() < end + 4 + len) break;
    ok = ok && buf.compare(pos, 12, "HTTP/1.1 200") == 0;
    pos = end + 4 + len;
    ++*count;
  }
  buf.erase(0, pos);
  return ok;
}

int flood(int port, size_t clients, size_t depth, size_t threads) {
  const std::string req = "GET /users/register HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string all;
  all.reserve(req.size() * depth);
  for (size_t i = 0; i < depth; ++i) all += req;
  std::atomic<bool> done{false}, bad{false};
  std::atomic<size_t> answered{0};
  using clock = std::chrono::steady_clock;

  // Each flood thread drives its share of the connections with epoll.
  struct Flow {
    Fd fd;
    size_t sent = 0, got = 0;
    std::string buf;
  };
  const auto start = clock::now();
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<Flow> flows;
      for (size_t i = t; i < clients; i += threads) flows.push_back(Flow{dial(port), 0, 0, std::string()});
      int ep = epoll_create1(0);
      for (size_t i = 0; i < flows.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, flows[i].fd.get(), &ev);
      }
      size_t open = flows.size();
      char tmp[65536];
      epoll_event evs[256];
      while (open > 0) {
        int n = epoll_wait(ep, evs, 256, 1000);
        for (int k = 0; k < n; ++k) {
          Flow& f = flows[evs[k].data.u64];
          if ((evs[k].events & EPOLLOUT) && f.sent < all.size()) {
            ssize_t w = ::send(f.fd.get(), all.data() + f.sent, all.size() - f.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) f.sent += static_cast<size_t>(w);
            if (f.sent == all.size()) {
              epoll_event ev{};
              ev.events = EPOLLIN;
              ev.data.u64 = evs[k].data.u64;
              epoll_ctl(ep, EPOLL_CTL_MOD, f.fd.get(), &ev);
            }
          }
          if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            ssize_t r = ::recv(f.fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
              std::fprintf(stderr, "flood connection closed with %zu answers missing\n", depth - f.got);
              std::exit(1);
            }
            if (r > 0) {
              f.buf.append(tmp, static_cast<size_t>(r));
              size_t before = f.got;
              if (!takeAnswers(f.buf, &f.got)) bad = true;
              answered += f.got - before;
              if (f.got == depth) {
                epoll_ctl(ep, EPOLL_CTL_DEL, f.fd.get(), nullptr);
                --open;
              }
            }
          }
        }
      }
      ::close(ep);
    });
  }

  std::vector<double> probes;
  std::thread prober([&] {
    std::string buf;
    while (!done) {
      const auto t0 = clock::now();
      Fd fd = dial(port);
      sendAll(fd.get(), req);
      buf.clear();
      if (readResponses(fd.get(), 1, buf) != 0) bad = true;
      probes.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(clock::now() - start).count();
  done = true;
  prober.join();
  std::sort(probes.begin(), probes.end());
  auto at = [&](double q) { return probes.empty() ? 0.0 : probes[std::min(probes.size() - 1, size_t(q * probes.size()))]; };
  std::printf("flood %zu requests in %.2f s: %.0f rps\n", answered.load(), secs, answered.load() / secs);
  std::printf("probes %zu p50 %.2f ms p99 %.2f ms max %.2f ms\n", probes.size(), at(0.5), at(0.99),
              probes.empty() ? 0.0 : probes.back());
  if (bad) std::fprintf(stderr, "an answer was not 200\n");
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  if (mode == "register" && (argc == 5 || argc == 6))
    return registerUsers(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), argv[4],
                         argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 8);
  if (mode == "flood" && (argc == 5 || argc == 6))
    return flood(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                 argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 4);
  std::fprintf(stderr, "usage: tw_loader hold PORT N | register PORT N PREFIX [CONNS] | flood PORT CLIENTS DEPTH [THREADS]\n");
  return 2;
}
