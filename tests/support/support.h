// Test helpers: temporary directories, child processes (the built service
// binary or a test server), free ports and a small HTTP/1.1 client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The built service binary and the source tree.
inline const char* kServiceBinary = TARNWICK_BIN;
inline const char* kSourceDir = TARNWICK_SOURCE_DIR;

// A new empty directory under TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A random lower-case token (letters and digits) for names that must not
// collide between tests that share a server.
std::string RandomToken(size_t n = 12);

// The value of an environment variable, or fallback when it is unset or empty.
// The test servers hand their addresses and secrets to the tests in TW_*
// variables, and a test skips when its server's are missing. The full run
// (scripts/test) starts every server and sets TW_REQUIRE_SERVERS=1: then a
// missing TW_* variable fails the test that asked for it instead, so the run
// never passes with server-backed tests skipped.
std::string Env(const char* name, const std::string& fallback = "");

// The service's store settings (STORE, STOREADDR, STOREUSER, STOREPASS) for
// a network kind ("redis", "dynomite", "memcache", "memcachecluster",
// "mongo", "minio") on the test servers, from their TW_* variables (so, as
// Env, a failed test under TW_REQUIRE_SERVERS=1 when they are missing);
// empty when that server is not there.
std::map<std::string, std::string> TestServerStoreEnv(const std::string& kind);

// A TCP port on 127.0.0.1 that nothing listens on, kept from other test
// programs and outgoing connections until this one ends; a listener that sets
// SO_REUSEADDR can bind it.
int FreePort();

// Runs f(i) for i in 0..n-1, each on a thread of its own, all released at
// once when the last has started (the overlap a race test needs), and
// returns when every f has returned.
template <typename F>
void Together(int n, F f) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < n) std::this_thread::yield();
      f(i);
    });
  for (auto& t : threads) t.join();
}

// The whole content of a file (empty when it cannot be read), and a file
// made to hold exactly data.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// A blocking TCP connection to 127.0.0.1:port, its receive buffer set to
// rcvbuf bytes first when rcvbuf > 0; the descriptor, or -1.
int DialLoopback(int port, int rcvbuf = 0);

// Connects to 127.0.0.1:port, retrying until timeout; true when it connected.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process. Its standard error (and standard output) go to a file;
// it is killed (SIGKILL) and reaped when the object goes away, unless it has
// been waited for.
class Process {
 public:
  // env entries replace or add variables of this process's environment; an
  // entry whose value is "\x01unset" removes the variable.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the process to end; gives the exit status (128+signal when it
  // was killed by a signal), or -1 when it did not end within timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  // Everything written to standard error (and output) so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outPath_;
};

inline constexpr const char* kUnset = "\x01unset";

// The service binary started with the given flags and environment, on a free
// port (PORT in the environment) unless env or args choose one. Start waits
// until the port accepts connections; fails the test (and gives null) if it
// never does.
struct Service {
  std::unique_ptr<Process> process;
  int port = 0;
};
std::unique_ptr<Service> StartService(const std::vector<std::string>& args = {},
                                      std::map<std::string, std::string> env = {});

struct Response {
  int status = 0;                              // 0: no response (connection closed or failed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // everything read from the connection
};

// Sends raw bytes to 127.0.0.1:port and reads one response (by its
// Content-Length, or to the end of the connection). timeout bounds the whole
// exchange.
Response RawRequest(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends raw bytes and gives everything read until the server closes the
// connection (or timeout).
std::string RawExchange(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(10));
Response Get(int port, const std::string& target);
Response Post(int port, const std::string& target, const std::string& body,
              const std::string& contentType = "application/x-www-form-urlencoded");

}  // namespace testsupport
