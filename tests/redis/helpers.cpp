/*
 * Gives the Redis tests a blocking client, a real server process they can kill and restart, and a
 * socket server that plays back fixed replies. The real server keeps its port for its whole life,
 * so a store under test can reconnect to the same address. The scripted server listens before its
 * thread starts, and that one thread then serves one connection at a time. Its destructor raises a
 * flag that the thread polls, and joins it before closing the listening socket.
 */
#include "redis/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace redistest {

RawClient::RawClient(const std::string& addr, const std::string& pass) {
  size_t colon = addr.rfind(':');
  timeval tv{5, 0};
  c_ = redisConnectWithTimeout(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)), tv);
  // The reply is dropped, and a refused password does not clear ok(); it shows in the replies to
  // later commands.
  if (ok() && !pass.empty()) Do({"AUTH", pass});
}

RawClient::~RawClient() {
  if (c_) redisFree(c_);
}

Reply RawClient::Do(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (!ok()) return nullptr;
  // Lengths travel with the pointers, so arguments may hold NUL bytes. An error sent by the server
  // is a non-null reply of type REDIS_REPLY_ERROR.
  return Reply(static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data())));
}

Reply RawClient::Next() {
  void* r = nullptr;
  if (!ok() || redisGetReply(c_, &r) != REDIS_OK) return nullptr;
  return Reply(static_cast<redisReply*>(r));
}

void RawClient::SetTimeout(int millis) {
  // Splits into seconds and microseconds: 1500 gives 1 and 500000.
  if (c_) redisSetTimeout(c_, timeval{millis / 1000, (millis % 1000) * 1000});
}

PrivateRedis::PrivateRedis(std::string pass) : port_(testsupport::FreePort()), pass_(std::move(pass)) {}

bool PrivateRedis::Start() {
  // The old process has to go first, as the new one binds the same port.
  Stop();
  std::vector<std::string> argv{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_),
                                "--save", "", "--appendonly", "no", "--dir", dir_.path()};
  if (!pass_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(pass_);
  }
  proc_ = std::make_unique<testsupport::Process>(argv);
  return testsupport::WaitForPort(port_);
}

void PrivateRedis::Stop() {
  if (!proc_) return;
  // SIGKILL also ends a process held by SIGSTOP, where SIGTERM would stay pending.
  proc_->Signal(SIGKILL);
  proc_->Wait();
  proc_.reset();
}

void PrivateRedis::Signal(int sig) {
  if (proc_) proc_->Signal(sig);
}

ScriptedServer::ScriptedServer(std::vector<std::string> replies, bool silentAfter)
    : replies_(std::move(replies)), silentAfter_(silentAfter) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the kernel picks a free one, and getsockname then tells which.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

namespace {

// The reply a server gives to "ECHO" and "PING"; empty for other commands.
std::string checkReply(const redisReply* cmd) {
  // Commands arrive as arrays of bulk strings. The element count is checked before element[0] is
  // read.
  if (cmd->type != REDIS_REPLY_ARRAY || cmd->elements == 0 || cmd->element[0]->type != REDIS_REPLY_STRING) return "";
  const std::string name(cmd->element[0]->str, cmd->element[0]->len);
  if (name == "PING" && cmd->elements == 1) return "+PONG\r\n";
  if (name != "ECHO" || cmd->elements != 2) return "";
  const std::string arg(cmd->element[1]->str, cmd->element[1]->len);
  return "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
}

}  // namespace

void ScriptedServer::serve() {
  // Kept outside the connection loop, so a client that reconnects gets the rest of the script, not
  // its start.
  size_t next = 0;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit bounds how long a raised stop_ goes unseen.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A reader for each connection, so half a command from a dropped one cannot run into the next.
    redisReader* reader = redisReaderCreate();
    char buf[4096];
    while (!stop_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      redisReaderFeed(reader, buf, static_cast<size_t>(n));
      void* cmd = nullptr;
      bool closeIt = false;
      // One read may bring several commands, answered here in order; a partial one yields a null
      // cmd and waits for more bytes.
      while (redisReaderGetReply(reader, &cmd) == REDIS_OK && cmd) {
        // The store's batch checks are answered as a server does, beside
        // the script.
        std::string check = checkReply(static_cast<redisReply*>(cmd));
        freeReplyObject(cmd);
        cmd = nullptr;
        if (!check.empty()) {
          if (::write(fd, check.data(), check.size()) != static_cast<ssize_t>(check.size())) closeIt = true;
          if (closeIt) break;
          continue;
        }
        // The close comes with the first command beyond the script, not right after the last
        // reply: with one reply, the second command closes.
        if (next >= replies_.size()) {
          if (silentAfter_) continue;
          closeIt = true;
          break;
        }
        const std::string& r = replies_[next++];
        if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) closeIt = true;
      }
      if (closeIt) break;
    }
    redisReaderFree(reader);
    ::close(fd);
  }
}

}  // namespace redistest
