// Connections of one I/O thread take turns: a client that pipelines
// thousands of requests does not hold the thread (and the accept loop) until
// it has been answered in full. Checked by order, through the access log of
// a service on one CPU (one I/O thread, one log buffer, so the log's order
// is the order of the answers), and never by time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "faults/faults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

std::string request(char who) {
  return std::string("GET /no/such/") + who + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Reads answers (heads with a Content-Length) until n have come, the peer
// closes or a minute has passed; gives how many came.
size_t readAnswers(int fd, size_t n) {
  std::string buf;
  size_t got = 0, pos = 0;
  char tmp[65536];
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (got < n && std::chrono::steady_clock::now() < limit) {
    const size_t end = buf.find("\r\n\r\n", pos);
    if (end != std::string::npos) {
      const size_t cl = buf.find("Content-Length: ", pos);
      const size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
      if (buf.size() >= end + 4 + len) {
        pos = end + 4 + len;
        ++got;
        continue;
      }
    }
    buf.erase(0, pos);
    pos = 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t r = recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) break;
    buf.append(tmp, static_cast<size_t>(r));
  }
  return got;
}

// Queues up to max copies of req on fd without blocking; gives how many
// whole ones the kernel took, after finishing (blocking) one it took a part
// of. Blocking is only for that rest, once the service runs again.
struct Queued {
  size_t whole = 0;
  std::string rest;
};
Queued queue(int fd, const std::string& req, size_t max) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += req;
  Queued q;
  size_t sent = 0;
  while (sent < max * req.size()) {
    const size_t len = std::min(burst.size(), max * req.size() - sent);
    const ssize_t w = send(fd, burst.data(), len, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  q.whole = sent / req.size();
  if (sent % req.size()) {
    q.rest = req.substr(sent % req.size());
    ++q.whole;
  }
  return q;
}

void finish(int fd, const std::string& rest) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (size_t off = 0; off < rest.size();) {
    const ssize_t w = send(fd, rest.data() + off, rest.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Whose answer each access line is ('a', 'b' or 'c'), in the log's order.
std::string answerOrder(const std::string& log) {
  std::string order;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" \"/no/such/");
    if (at != std::string::npos && at + 12 < line.size()) order.push_back(line[at + 11]);
  }
  return order;
}

// Two clients have thousands of requests each queued on the one I/O thread
// before it runs, and a third connection with one request waits to be
// accepted behind them. The thread answers the two in turns of a few
// requests each, and accepts and answers the third while both still have
// requests waiting.
TEST(PipelinedFlood, ConnectionsTakeTurnsAndANewOneIsServed) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  auto svc = faults::StartServiceAs({"/usr/bin/taskset", "-c", std::to_string(cpu)},
                                    {{"STORE", "map"}, {"TARNWICK_ACCESS_LOG", "1"}});
  ASSERT_TRUE(svc);

  // Stopped, the service takes nothing: what the kernel queues for it is
  // all there when it goes on.
  svc->process->Signal(SIGSTOP);
  struct Client {
    explicit Client(char w) : who(w) {}
    char who;
    int fd = -1;
    Queued queued;
    size_t answered = 0;
  };
  std::vector<Client> clients = {Client('a'), Client('b'), Client('c')};
  for (Client& c : clients) {
    c.fd = DialLoopback(svc->port);
    ASSERT_GE(c.fd, 0);
    c.queued = queue(c.fd, request(c.who), c.who == 'c' ? 1 : 6000);
  }
  svc->process->Signal(SIGCONT);
  // Each flood holds more than a few turns' worth.
  ASSERT_GE(clients[0].queued.whole, 400u);
  ASSERT_GE(clients[1].queued.whole, 400u);
  ASSERT_EQ(clients[2].queued.whole, 1u);

  std::vector<std::thread> readers;
  for (Client& c : clients)
    readers.emplace_back([&c] {
      finish(c.fd, c.queued.rest);
      c.answered = readAnswers(c.fd, c.queued.whole);
    });
  for (auto& t : readers) t.join();
  for (Client& c : clients) {
    EXPECT_EQ(c.answered, c.queued.whole) << c.who;
    close(c.fd);
  }

  // The logger thread writes the lines a moment after the answers.
  const size_t total = clients[0].queued.whole + clients[1].queued.whole + 1;
  std::string order;
  for (int i = 0; i < 600 && order.size() < total; ++i) {
    order = answerOrder(svc->process->Output());
    if (order.size() < total) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(order.size(), total);

  const size_t lastA = order.rfind('a'), lastB = order.rfind('b'), probe = order.find('c');
  // How far into the floods that is depends on when the scheduler first
  // runs the accept thread beside the busy I/O thread on their one CPU, so
  // only the order is checked: a thread that held a flood until it was done
  // answers the new connection last.
  EXPECT_LT(probe, std::min(lastA, lastB)) << "the new connection was answered after a flood was done";
  // The same holds for the second flood's connection, which the accept
  // thread may take only after a part of the first flood is answered.
  std::string flood = order;
  flood.erase(probe, 1);
  const size_t floodLastA = flood.rfind('a'), floodLastB = flood.rfind('b');
  const size_t bothServed = std::max(flood.find('a'), flood.find('b'));
  EXPECT_LT(bothServed, std::min(floodLastA, floodLastB)) << "a flood was done before the other was first answered";
  // The longest run of answers to one flood, once both are served, while the
  // other still had requests waiting (before the other's last answer).
  size_t longest = 0;
  for (size_t i = bothServed, run = 0; i < flood.size(); ++i) {
    run = i > bothServed && flood[i - 1] == flood[i] ? run + 1 : 1;
    if (i < (flood[i] == 'a' ? floodLastB : floodLastA)) longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 100u) << "queued " << clients[0].queued.whole << " and " << clients[1].queued.whole;
  RecordProperty("turns", "queued " + std::to_string(clients[0].queued.whole) + " and " +
                              std::to_string(clients[1].queued.whole) + ", longest run " + std::to_string(longest) +
                              ", probe answered " + std::to_string(probe) + "th");
}

}  // namespace
