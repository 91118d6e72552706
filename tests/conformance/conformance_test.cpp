// The service as an operator and a client meet it: the built binary, real
// sockets on 127.0.0.1, and the records a stopped service leaves in its
// store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/errors.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// One client connection that sends its bytes in separate writes, as a
// client does that waits between the head of a request and its body.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until the text holds want (or the peer closes, or 5 seconds pass).
  std::string ReadUntil(const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (in_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }

 private:
  int fd_ = -1;
  std::string in_;
};

void waitABit() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

// A body that arrives in a later read than the head of its request, with or
// without waiting for the interim 100 Continue, is read like one that came
// in the same packet (browsers and curl send it so).
TEST(Conformance, BodyAfterTheHead) {
  auto svc = StartService();
  ASSERT_TRUE(svc);
  const std::string head =
      "POST /users/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string first, later;
    bool expectContinue;
  } cases[] = {
      {"split1", head + "Content-Length: 15\r\n\r\n", "username=split1", false},
      {"split2", head + "Content-Length: 15\r\n\r\nuser", "name=split2", false},
      {"split3", head + "Expect: 100-continue\r\nContent-Length: 15\r\n\r\n", "username=split3", true},
      {"split4", head + "Transfer-Encoding: chunked\r\n\r\n", "f\r\nusername=split4\r\n0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Conn conn(svc->port);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.first);
    if (c.expectContinue) {
      EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
    } else {
      waitABit();
    }
    conn.Send(c.later);
    std::string got = conn.ReadUntil("Content-Length: 0\r\n");
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(Post(svc->port, "/users/submit", std::string("username=") + c.name).status, 409) << c.name;
  }
  EXPECT_TRUE(svc->process->Running());
}

// A user registered under the name "access" puts a record in the namespace
// "access", which the start-up pass lists; each listed key, in the form the
// kind lists it, gets an absent value under key "access". Every other record
// stays as it was.
TEST(Conformance, StartUpPassOverAUserNamedAccess) {
  TempDir dir;
  struct Case {
    const char* kind;
    std::string addr;
    // Where the pass's write lands, and whether the kind keeps it (an absent
    // value stored as an empty one) or treats it as a delete.
    std::string passNamespace;
    bool kept;
  } cases[] = {
      {"cache", dir.file("records.snap"), "access/users", true},  // lists composite keys
      {"bolt", dir.file("records.db"), "users", true},
      {"leveldb", dir.file("records.ldb"), "users", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::map<std::string, std::string> env{{"STORE", c.kind}, {"STOREADDR", c.addr}};
    std::string access;
    for (int run = 0; run < 2; ++run) {
      auto svc = StartService({}, env);
      ASSERT_TRUE(svc);
      if (run == 0) {
        ASSERT_EQ(Post(svc->port, "/users/submit", "username=access").status, 200);
      }
      EXPECT_EQ(Post(svc->port, "/users/submit", "username=access").status, 409);
      Response r = Get(svc->port, "/authorize/access");
      ASSERT_EQ(r.status, 200) << r.raw;
      if (run == 0) access = r.body;
      EXPECT_EQ(r.body, access);
      svc->process->Signal(SIGTERM);
      ASSERT_EQ(svc->process->Wait(), 0) << svc->process->Output();
    }

    std::unique_ptr<storage::DB> db;
    ASSERT_FALSE(storage::New(storage::TypeFromString(c.kind), {c.addr, "", ""}, &db));
    std::string id, v;
    ASSERT_FALSE(db->Get("users", {"access"}, &id));
    EXPECT_EQ(id.size(), 36u);
    ASSERT_FALSE(db->Get("access", {id}, &v));
    EXPECT_EQ(v, access);
    v = "unset";
    storage::Error err = db->Get("access", {c.passNamespace}, &v);
    if (c.kept) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(v, "");
    } else {
      EXPECT_EQ(err, storage::ErrNotFound);
    }
    EXPECT_FALSE(db->Close());
  }
}

// libmongoc, linked into the binary for the mongo kind, makes a
// shared-memory file /dev/shm/mongoc-<pid> when it is loaded, whatever the
// store kind, and removes it only in an exit-time cleanup that the process
// never runs. Such files would pile up, and a reused pid makes the library
// warn at start.
TEST(Conformance, LeavesNoSharedMemoryBehind) {
  auto shm = [](pid_t pid) { return std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(pid)); };
  {
    auto svc = StartService();
    ASSERT_TRUE(svc);
    svc->process->Signal(SIGTERM);
    ASSERT_EQ(svc->process->Wait(), 0);
    EXPECT_FALSE(shm(svc->process->pid())) << "after the orderly stop";
  }
  {
    // A listen address already in use ends the process at start.
    auto first = StartService();
    ASSERT_TRUE(first);
    TempDir tmp;
    Process p({kServiceBinary}, {{"PORT", std::to_string(first->port)}, {"TMPDIR", tmp.path()}});
    ASSERT_EQ(p.Wait(), 2);
    EXPECT_FALSE(shm(p.pid())) << "after a start-up failure";
  }
}

// A stop signal is taken while the service is still starting: a second
// service waiting for the bolt kind's file lock ends at once, without ever
// serving, and the first one is not disturbed.
TEST(Conformance, StopSignalWhileWaitingForTheStoreLock) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"STORE", "bolt"}, {"STOREADDR", dir.file("records.db")}};
  auto first = StartService({}, env);
  ASSERT_TRUE(first);
  std::map<std::string, std::string> secondEnv = env;
  secondEnv["PORT"] = std::to_string(FreePort());
  secondEnv["TMPDIR"] = dir.path();
  Process second({kServiceBinary}, secondEnv);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // now waiting for the lock
  second.Signal(SIGTERM);
  EXPECT_NE(second.Wait(std::chrono::seconds(3)), -1) << "still waiting for the lock after SIGTERM";
  EXPECT_EQ(second.Output().find("listening on"), std::string::npos) << second.Output();
  EXPECT_TRUE(first->process->Running());
}

// HTTP/1.1 requests need exactly one valid Host header (HTTP/1.0 none).
TEST(Conformance, Http11NeedsOneValidHost) {
  auto svc = StartService();
  ASSERT_TRUE(svc);
  for (const char* host : {"", "Host: a\r\nHost: b\r\n", "Host: a b\r\n"}) {
    Response r = RawRequest(svc->port, std::string("GET /users/register HTTP/1.1\r\n") + host + "\r\n");
    EXPECT_EQ(r.status, 400) << host;
  }
  EXPECT_EQ(RawRequest(svc->port, "GET /users/register HTTP/1.0\r\n\r\n").status, 200);
}

// Tools such as timeout(1) send SIGTERM to the process and to its group: a
// second signal only hurries the stop, and the cache kind still writes its
// snapshot. A request whose body is still coming holds the stop in its wait
// for requests in flight, so the second signal, sent once the first has
// stopped the accepting, comes before the store is closed however slow the
// machine is (a signal during the close cuts it short:
// CacheStop.FurtherSignalCutsTheWriteShortAndKeepsTheOldSnapshot).
TEST(Conformance, RepeatedStopSignalStillClosesTheStore) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"STORE", "cache"}, {"STOREADDR", dir.file("records.snap")}};
  auto svc = StartService({}, env);
  ASSERT_TRUE(svc);
  ASSERT_EQ(Post(svc->port, "/users/submit", "username=twice").status, 200);
  Conn inFlight(svc->port);
  ASSERT_TRUE(inFlight.ok());
  inFlight.Send("POST /users/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Expect: 100-continue\r\nContent-Length: 15\r\n\r\n");
  ASSERT_EQ(inFlight.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  svc->process->Signal(SIGTERM);
  for (int i = 0; i < 2000 && Conn(svc->port).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Conn(svc->port).ok()) << "the first signal did not stop the accepting";
  svc->process->Signal(SIGTERM);
  EXPECT_EQ(svc->process->Wait(), 0) << svc->process->Output();
  auto again = StartService({}, env);
  ASSERT_TRUE(again);
  EXPECT_EQ(Post(again->port, "/users/submit", "username=twice").status, 409);
}
