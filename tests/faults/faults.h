// Helpers of the fault tests: a write load of registrations that records
// what the service acknowledged, a TCP server that accepts and then stays
// silent, a private redis-server, and a small tmpfs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace faults {

// The environment for the service on a store kind at addr (user and
// password empty, whatever the test's own environment holds).
std::map<std::string, std::string> StoreEnv(const std::string& kind, const std::string& addr);

// Threads that register fresh names (and authorize every other one) against
// a service until Stop, until the service stops answering, or until each has
// made maxPerThread registrations. Only complete 200 answers count as
// acknowledged.
class RegistrationLoad {
 public:
  RegistrationLoad(int port, int threads, int maxPerThread);
  ~RegistrationLoad();
  void Stop();  // asks the threads to end and joins them
  // Waits until at least n registrations were acknowledged or every thread
  // has ended; true when n were reached.
  bool WaitForAcks(size_t n, std::chrono::seconds timeout);

  struct Ack {
    std::string name;
    std::string access;  // empty when the name was not authorized
  };
  std::vector<Ack> Acks();
  // Answers by status (0: none: the connection failed or closed).
  std::map<int, int> Statuses();

 private:
  void run(int t);
  int port_;
  int maxPerThread_;
  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::vector<Ack> acks_;
  std::map<int, int> statuses_;
  std::vector<std::thread> threads_;
};

// A listening socket on 127.0.0.1 that accepts every connection and reads
// nothing from it. With replyFirst, the first command of each connection is
// answered with that text (as a store's first exchange might need) before
// the silence begins. Connections stay open until the object goes away.
class SilentServer {
 public:
  explicit SilentServer(std::string replyFirst = "");
  ~SilentServer();
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void run();
  int fd_ = -1;
  int port_ = 0;
  std::string replyFirst_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// redis-server on 127.0.0.1:port with no persistence; null (and a failed
// test) when it does not come up.
std::unique_ptr<testsupport::Process> StartRedis(int port);

// A tmpfs of the given size mounted on a fresh directory; unmounted when the
// object goes away. ok() is false (and why() tells) where mounting is not
// allowed.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size);
  ~SmallDisk();
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Fills the disk with a file of its own until about leave bytes are free.
  bool FillLeaving(size_t leave);
  // Removes that file again.
  void Unfill();

 private:
  testsupport::TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// The time a request takes to be answered, and its answer.
struct Timed {
  testsupport::Response resp;
  std::chrono::milliseconds took;
};
Timed TimedRequest(int port, const std::string& raw, std::chrono::milliseconds timeout);

std::string SubmitRequest(const std::string& name);
std::string GetRequest(const std::string& target);

// A command prefix that runs a program as uid and gid 65534 with no
// supplementary groups: the tests run as root, which passes every
// permission check. Empty (and the test should skip) when not root.
std::vector<std::string> AsNobody();
inline constexpr int kNobody = 65534;

// The service binary under a command prefix (AsNobody(), or none) on a free
// port; waits until it serves. Null, and a failed test, when it never does.
std::unique_ptr<testsupport::Service> StartServiceAs(const std::vector<std::string>& prefix,
                                                     std::map<std::string, std::string> env);

// The service binary run to its end: its exit status (128+signal when a
// signal ended it) and its output. A service still running after timeout is
// killed and gives -1.
struct Exit {
  int status = -1;
  std::string output;
};
Exit RunService(const std::vector<std::string>& prefix, std::map<std::string, std::string> env,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace faults
