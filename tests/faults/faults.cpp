/*
 * Gives the fault tests their load and their broken surroundings: hand-built HTTP requests,
 * threads that register names and record the answers, a TCP peer that goes quiet, a tmpfs that can
 * be filled, and processes started with a chosen user and environment. The load and the quiet
 * server work alike: the constructor starts background threads, an atomic flag asks them to end, a
 * mutex guards what they collect, and the destructor joins them. Service launches go through one
 * helper that settles the port before the process starts.
 */
#include "faults/faults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace faults {

using namespace testsupport;
using namespace std::chrono_literals;

std::map<std::string, std::string> StoreEnv(const std::string& kind, const std::string& addr) {
  return {{"STORE", kind}, {"STOREADDR", addr}, {"STOREUSER", ""}, {"STOREPASS", ""}};
}

// The name goes into the form body unescaped, so it must hold only characters that need no
// encoding. Content-Length counts the whole body: for "abc" that is "username=abc", 12 bytes.
std::string SubmitRequest(const std::string& name) {
  std::string body = "username=" + name;
  return "POST /users/submit HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string GetRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

Timed TimedRequest(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  Timed t;
  t.resp = RawRequest(port, raw, timeout);
  // The cast truncates, so 1.9 ms counts as 1 ms. A request that runs into its timeout is measured
  // as well.
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return t;
}

RegistrationLoad::RegistrationLoad(int port, int threads, int maxPerThread)
    : port_(port), maxPerThread_(maxPerThread), prefix_("load" + RandomToken(8)) {
  // Set before the first thread starts: a thread that ended early would otherwise decrement a
  // count not yet set, and WaitForAcks could misread it.
  running_ = threads;
  for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
}

RegistrationLoad::~RegistrationLoad() { Stop(); }

// Each thread finishes the request it is in before it sees the flag, so this can block for a
// request's timeout. Joined threads are skipped, which lets the destructor call it again after an
// explicit Stop.
void RegistrationLoad::Stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void RegistrationLoad::run(int t) {
  for (int i = 0; i < maxPerThread_ && !stop_; ++i) {
    // Thread and counter make the name unique within the load, as in prefix + "t3n4", so a 409
    // doesn't come from another thread of the same load.
    std::string name = prefix_ + "t" + std::to_string(t) + "n" + std::to_string(i);
    Response r = RawRequest(port_, SubmitRequest(name), 10s);
    {
      std::lock_guard lock(mu_);
      ++statuses_[r.status];
      if (r.status == 200) acks_.push_back({name, ""});
    }
    if (r.status == 0) break;
    // Even counters go on to authorize: n0 and n2 do, n1 doesn't.
    if (r.status != 200 || i % 2) continue;
    Response a = RawRequest(port_, GetRequest("/authorize/" + name), 10s);
    std::lock_guard lock(mu_);
    ++statuses_[a.status];
    if (a.status == 0) break;
    if (a.status == 200) {
      // Searched from the back because this thread's entry is recent; other threads may have
      // appended theirs since.
      for (auto it = acks_.rbegin(); it != acks_.rend(); ++it)
        if (it->name == name) {
          it->access = a.body;
          break;
        }
    }
  }
  --running_;
}

bool RegistrationLoad::WaitForAcks(size_t n, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (acks_.size() >= n) return true;
    }
    if (running_ == 0) break;
    std::this_thread::sleep_for(5ms);
  }
  // Looks once more after the loop, since acknowledgements may have come in between the last count
  // and the deadline or the end of the last thread.
  std::lock_guard lock(mu_);
  return acks_.size() >= n;
}

std::vector<RegistrationLoad::Ack> RegistrationLoad::Acks() {
  std::lock_guard lock(mu_);
  return acks_;
}

std::map<int, int> RegistrationLoad::Statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}

SilentServer::SilentServer(std::string replyFirst) : replyFirst_(std::move(replyFirst)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    return;
  }
  // Bound with port 0, so the kernel chose a free port; read it back for port().
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  // The thread must be joined before the sockets are closed, as it still polls fd_ and appends to
  // conns_.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int c : conns_) close(c);
  if (fd_ >= 0) close(fd_);
}

void SilentServer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout lets the loop notice stop_ even when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    if (!replyFirst_.empty()) {
      // Read the first command (up to its line end), answer it, then fall
      // silent.
      char buf[4096];
      // Waits at most two seconds for a command; meanwhile further clients queue in the listen
      // backlog.
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 2000) > 0 && read(c, buf, sizeof buf) > 0)
        (void)!write(c, replyFirst_.data(), replyFirst_.size());
    }
    std::lock_guard lock(mu_);
    conns_.push_back(c);
  }
}

// The path of a program found on PATH (Process takes a path, not a name).
std::string onPath(const std::string& name) {
  std::string path = Env("PATH", "/usr/bin:/bin");
  // An empty entry means the current directory: "/usr/bin::/bin" tries /usr/bin, ".", then /bin.
  // The <= lets a trailing colon yield its empty entry too.
  for (size_t start = 0; start <= path.size();) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return name;
}

std::unique_ptr<Process> StartRedis(int port) {
  auto p = std::make_unique<Process>(std::vector<std::string>{onPath("redis-server"), "--port", std::to_string(port), "--bind",
                                                              "127.0.0.1", "--save", "", "--appendonly", "no"});
  if (!WaitForPort(port, 10s)) {
    ADD_FAILURE() << "redis-server did not start on " << port << ":\n" << p->Output();
    return nullptr;
  }
  return p;
}

SmallDisk::SmallDisk(const std::string& size) {
  if (geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  std::string opts = "size=" + size + ",mode=0700";
  if (mount("tarnwick-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // A detached unmount succeeds even while a process still has files open there. It runs before
  // dir_ is destroyed, so the directory is no longer a mount point by then.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallDisk::FillLeaving(size_t leave) {
  struct statvfs st{};
  if (statvfs(dir_.path().c_str(), &st) != 0) return false;
  size_t avail = static_cast<size_t>(st.f_bavail) * st.f_frsize;
  if (avail <= leave) return true;
  // With 1 MiB available and 128 KiB to leave, this is 917504 bytes, 14 blocks of 64 KiB.
  size_t want = avail - leave;
  int fd = open(dir_.file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(64 * 1024, 'x');
  size_t done = 0;
  while (done < want) {
    ssize_t n = write(fd, block.data(), std::min(block.size(), want - done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

void SmallDisk::Unfill() { std::filesystem::remove(dir_.file("filler")); }

std::vector<std::string> AsNobody() {
  if (geteuid() != 0) return {};
  return {onPath("setpriv"), "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
          "--clear-groups"};
}

namespace {
// Keeps a PORT already in env, which lets a test restart on the same port; otherwise picks a free
// one and writes it back through the pointer.
std::unique_ptr<Process> spawnService(const std::vector<std::string>& prefix, std::map<std::string, std::string>* env,
                                      int* port) {
  if (!env->count("PORT")) (*env)["PORT"] = std::to_string(FreePort());
  *port = std::atoi((*env)["PORT"].c_str());
  std::vector<std::string> argv = prefix;
  argv.push_back(kServiceBinary);
  return std::make_unique<Process>(argv, *env);
}
}  // namespace

std::unique_ptr<Service> StartServiceAs(const std::vector<std::string>& prefix, std::map<std::string, std::string> env) {
  auto s = std::make_unique<Service>();
  s->process = spawnService(prefix, &env, &s->port);
  if (!WaitForPort(s->port, 10s)) {
    ADD_FAILURE() << "the service did not start:\n" << s->process->Output();
    return nullptr;
  }
  return s;
}

// Doesn't wait for the port, so it suits runs where the service is expected to exit by itself.
// Output is collected only after Wait returns.
Exit RunService(const std::vector<std::string>& prefix, std::map<std::string, std::string> env,
                std::chrono::milliseconds timeout) {
  int port = 0;
  auto p = spawnService(prefix, &env, &port);
  Exit e;
  e.status = p->Wait(timeout);
  e.output = p->Output();
  return e;
}

}  // namespace faults
