/*
 * Gives tests their surroundings: random names, settings from the environment, temporary
 * directories, ports, child processes and a small HTTP client on loopback. StartService ties these
 * together: it picks a port, spawns the binary through Process and polls until the port accepts a
 * connection or the child is gone. The HTTP helpers then open one connection per request and read
 * against a single deadline. A child is reaped in Running, which Wait polls, or in the destructor;
 * the reaped_ flag keeps later calls from using a pid the system may have given away.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

namespace {
std::mt19937_64& rng() {
  // One generator per thread needs no lock. The shift binds tighter than the xor, so the pid lands
  // in the upper 32 bits of the seed.
  thread_local std::mt19937_64 g(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32);
  return g;
}
}  // namespace

std::string RandomToken(size_t n) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // 36 is the 26 letters plus 10 digits, which leaves out the array's closing NUL.
  for (size_t i = 0; i < n; ++i) s.push_back(chars[rng()() % 36]);
  return s;
}

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as not set.
  if (v && *v) return v;
  const char* require = std::getenv("TW_REQUIRE_SERVERS");
  // The failure is recorded without stopping the test, and the fallback is still returned.
  if (std::string_view(name).starts_with("TW_") && require && std::string_view(require) == "1") {
    ADD_FAILURE() << name << " is not set, though TW_REQUIRE_SERVERS=1 says the test servers were started "
                  << "(tests/servers/*.sh export it)";
  }
  return fallback;
}

// Returns an empty map when the kind is unknown or its server address is not set, so callers must
// check for that before starting a service with it.
std::map<std::string, std::string> TestServerStoreEnv(const std::string& kind) {
  std::string addr, user, pass;
  if (kind == "redis" || kind == "dynomite") {
    addr = Env(kind == "redis" ? "TW_REDIS_ADDR" : "TW_NUTCRACKER_ADDR");
    pass = Env("TW_REDIS_PASS");
  } else if (kind == "memcache" || kind == "memcachecluster") {
    // Three servers, in the places of the address, the user and the password.
    std::vector<std::string> s;
    std::stringstream in(Env("TW_MEMCACHE_ADDRS"));
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) s.push_back(item);
    // Empty items were dropped above, so "a,,b" counts as two servers and gives an empty map;
    // items after the third are ignored.
    if (s.size() < 3) return {};
    addr = s[0], user = s[1], pass = s[2];
  } else if (kind == "mongo") {
    addr = Env("TW_MONGO_ADDR"), user = Env("TW_MONGO_USER"), pass = Env("TW_MONGO_PASS");
  } else if (kind == "minio") {
    addr = Env("TW_S3_ENDPOINT"), user = Env("TW_S3_ACCESS_KEY"), pass = Env("TW_S3_SECRET_KEY");
  }
  if (addr.empty()) return {};
  return {{"STORE", kind}, {"STOREADDR", addr}, {"STOREUSER", user}, {"STOREPASS", pass}};
}

TempDir::TempDir() {
  std::string base = Env("TMPDIR", "/tmp");
  std::string tmpl = base + "/tw-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  // The probe stays bound for the rest of the test program: ctest runs test
  // programs side by side, and a port closed right away can be handed to
  // another program's probe, or taken by an outgoing connection, before the
  // process meant for it binds it. A bound socket that does not listen keeps
  // the port from both. SO_REUSEADDR on it lets a listener that also sets
  // SO_REUSEADDR (the service, nginx, redis, memcached, the fixtures) bind the
  // port all the same; until one does, a connect to it is refused. The
  // descriptor is left open on purpose, until the program exits.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("FreePort: socket failed");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back into a.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("FreePort: bind failed");
  }
  return ntohs(a.sin_port);
}

static int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of the statement, so the data is in the file when
  // the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

int DialLoopback(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP settles its window scaling in the handshake. The caller must
  // close the descriptor returned.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A successful probe is a real connection that closes without sending anything, so the server sees
// one extra client. A timeout of zero makes no attempt.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The child gets this program's environment with env laid over it; the value kUnset removes an
// inherited variable instead of setting it. argv must hold at least the program.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  // envp and args point into envStrings and argvCopy, so these must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // Output goes to a file rather than a pipe: the child cannot block on a full pipe, and Output
  // can read it while the child runs or after it ended.
  char tmpl[] = "/tmp/tw-proc-out-XXXXXX";
  int outFd = ::mkstemp(tmpl);
  outPath_ = tmpl;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawn does no PATH search, so argv[0] must be a path. It returns the error number
  // itself, hence strerror(rc) and not errno.
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outFd);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  // A child that is still running is killed, and waited for so that it leaves no zombie.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Not a plain query: the call that finds the child ended also reaps it and stores its status,
// which Wait returns.
bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // Exit code 3 gives 3, while death by signal 9 gives 128 + 9 = 137, as in a shell.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // On a timeout the child is left running and unreaped, so Wait can be called again. Running is
    // asked first, so a zero timeout still notices a child that has ended.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string Process::Output() const {
  std::ifstream in(outPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<Service> StartService(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  auto s = std::make_unique<Service>();
  if (env.count("PORT")) {
    s->port = std::atoi(env["PORT"].c_str());
  } else {
    s->port = FreePort();
    env["PORT"] = std::to_string(s->port);
  }
  // A -port argument takes precedence over PORT for the port polled here, and the last one counts
  // if there are several.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-port") s->port = std::atoi(args[i + 1].c_str());
  // The service makes a fresh directory under TMPDIR at every start; keep
  // those inside one directory that goes away with the test program.
  static TempDir serviceTmp;
  if (!env.count("TMPDIR")) env["TMPDIR"] = serviceTmp.path();
  std::vector<std::string> argv{kServiceBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  s->process = std::make_unique<Process>(argv, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits of 100 ms let the loop notice a child that died at startup instead of spending
    // the full 20 seconds.
    if (WaitForPort(s->port, std::chrono::milliseconds(100))) return s;
    if (!s->process->Running()) break;
  }
  ADD_FAILURE() << "service did not start; output:\n" << s->process->Output();
  // Callers must test for null. The child, if still running, is killed as s goes out of scope.
  return nullptr;
}

// Sends all of raw (as far as the peer takes it).
static void sendAll(int fd, const std::string& raw) {
  size_t sent = 0;
  while (sent < raw.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed the connection would kill the test program with
    // SIGPIPE.
    ssize_t w = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    // Stopping quietly still lets the caller read an answer that the peer sent before taking the
    // whole request.
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
}

// Waits until deadline for more bytes and appends them to *in; false at
// the end of the connection, on an error or when the time is up.
static bool recvMore(int fd, std::chrono::steady_clock::time_point deadline, std::string* in) {
  // The time left is worked out anew on each call, so a peer that trickles bytes cannot stretch
  // the total wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t r = ::recv(fd, buf, sizeof buf, 0);
  if (r <= 0) return false;
  in->append(buf, static_cast<size_t>(r));
  return true;
}

// Status 0 means that the connection failed or no complete header block came in time. After
// complete headers, a timeout still gives their status with as much of the body as arrived.
Response RawRequest(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  Response resp;
  int fd = connectTo(port);
  if (fd < 0) return resp;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sendAll(fd, raw);
  std::string& in = resp.raw;
  size_t headerEnd = std::string::npos;
  // While this stays npos, reading goes on until the peer closes or the deadline passes.
  size_t want = std::string::npos;  // total bytes wanted once headers are known
  bool headOnly = raw.rfind("HEAD ", 0) == 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      // "HTTP/1.1 " is nine characters, so the code sits at offset 9. A 101 is kept, as it is the
      // final answer to an upgrade. Skipped responses are erased from resp.raw too, since in
      // refers to it.
      size_t p = in.find("\r\n\r\n");
      // Skip interim 1xx responses.
      while (p != std::string::npos && in.rfind("HTTP/1.1 1", 0) == 0 && in.compare(9, 3, "101") != 0) {
        in.erase(0, p + 4);
        p = in.find("\r\n\r\n");
      }
      if (p != std::string::npos) {
        headerEnd = p + 4;
        std::istringstream hs(in.substr(0, p));
        std::string line;
        std::getline(hs, line);
        if (line.size() >= 12) resp.status = std::atoi(line.c_str() + 9);
        while (std::getline(hs, line)) {
          // getline splits at the newline and leaves the carriage return on the line.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          size_t c = line.find(':');
          if (c == std::string::npos) continue;
          std::string name = line.substr(0, c);
          // Lower-case names make the content-length lookup below independent of the server's
          // spelling. A repeated header keeps its last value.
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = line.substr(c + 1);
          while (!value.empty() && value[0] == ' ') value.erase(0, 1);
          resp.headers[name] = value;
        }
        // These responses have no body even if they carry a Content-Length, so waiting for one
        // would last until the close or the deadline.
        if (headOnly || resp.status == 204 || resp.status == 304)
          want = headerEnd;
        else if (resp.headers.count("content-length"))
          want = headerEnd + std::stoul(resp.headers["content-length"]);
      }
    }
    // With 100 bytes of headers and a Content-Length of 20, reading stops at 120 bytes without
    // waiting for the peer to close.
    if (want != std::string::npos && in.size() >= want) break;
    if (!recvMore(fd, deadline, &in)) break;
  }
  ::close(fd);
  if (headerEnd != std::string::npos) {
    // Bytes beyond the declared length stay in resp.raw but are kept out of the body; min also
    // covers a body cut short.
    size_t end = want == std::string::npos ? in.size() : std::min(want, in.size());
    resp.body = in.substr(headerEnd, end - headerEnd);
  } else {
    resp.status = 0;
  }
  return resp;
}

// Nothing is parsed, so a peer that keeps the connection open holds this until the timeout. A
// failed connect gives an empty string, the same as a silent peer.
std::string RawExchange(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  std::string in;
  int fd = connectTo(port);
  if (fd < 0) return in;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sendAll(fd, raw);
  for (;;) {
    if (!recvMore(fd, deadline, &in)) break;
  }
  ::close(fd);
  return in;
}

Response Get(int port, const std::string& target) {
  // Connection: close asks the server to end the connection, which also ends a response that has
  // no Content-Length.
  return RawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The body is sent as given, so the caller must encode it to suit contentType.
Response Post(int port, const std::string& target, const std::string& body, const std::string& contentType) {
  return RawRequest(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                              contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace testsupport
