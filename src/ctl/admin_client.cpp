/*
 * Sends one POST over a new TCP connection and splits the answer into status and body.
 * PostUserAction checks the URL and the name before it touches the network, then resolves,
 * connects, sends and reads until the peer closes. The sockets are non-blocking, so waitFor does
 * the waiting in all three network phases. The request asks for "Connection: close", and the read
 * loop depends on that to see the end of the answer. *answer is written only once the status line
 * has been checked.
 */
#include "ctl/admin_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/text.h"

namespace ctl {

namespace {

// Limits a single wait, not the whole exchange: progress starts a new 10 s. The text in waitFor
// names the same figure, so change both together.
constexpr int kTimeoutMs = 10000;

// Owns a descriptor; -1 means none. A copy would close the same descriptor twice, so ownership
// moves by swapping the numbers.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Success means that poll reported something, which may be an error or a hangup. The socket call
// that follows brings out which.
platform::Error waitFor(int fd, short events, const std::string& what) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, kTimeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return platform::Error::New(what + ": " + platform::SysErrorText(errno));
    if (rc == 0) return platform::Error::New(what + ": no progress within 10s");
    return {};
  }
}

}  // namespace

std::string EncodeSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // Without the unsigned type a byte from 128 up could be negative, and the shift below would
    // index before kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // For '/' (0x2F) the high half is 2 and the low half 15, giving "%2F", so a slash in a name
      // cannot split the path segment.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

platform::Error PostUserAction(const std::string& url, const std::string& token, const std::string& name,
                               const std::string& action, AdminAnswer* answer) {
  static constexpr std::string_view kScheme = "http://";
  std::string_view rest = url;
  if (!rest.starts_with(kScheme))
    return platform::Error::New("-admin " + url + ": not an http:// URL of the management port");
  rest.remove_prefix(kScheme.size());
  while (rest.ends_with("/")) rest.remove_suffix(1);
  // Trailing slashes are gone by now, so a slash still found means a path. An '@' would mean user
  // information, which this client does not send.
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos)
    return platform::Error::New("-admin " + url + ": give the management port as http://host:port");
  std::string hostPort(rest);
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon + 1 == hostPort.size())
    return platform::Error::New("-admin " + url + ": the URL names no port");
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty name would make the path "/users//revoke", with no segment for the user.
  if (name.empty()) return platform::Error::New("the user name is empty; the management port cannot name it");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return platform::Error::New("-admin " + url + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
  Fd conn;
  std::string lastErr = "no address";
  // Tries the addresses in the resolver's order and stops at the first connection. A failed try
  // closes its own socket as fd leaves scope.
  for (addrinfo* a = list; a && conn.fd < 0; a = a->ai_next) {
    Fd fd;
    fd.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd.fd < 0) continue;
    if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErr = platform::SysErrorText(errno);
        continue;
      }
      // POLLOUT says that the attempt has ended, not that it succeeded; SO_ERROR below holds the
      // outcome.
      if (platform::Error err = waitFor(fd.fd, POLLOUT, "connect")) {
        lastErr = err.message();
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastErr = platform::SysErrorText(soErr);
        continue;
      }
    }
    // Leaves -1 in fd, so its destructor does not close the connection just won.
    std::swap(conn.fd, fd.fd);
  }
  if (conn.fd < 0) return platform::Error::New("-admin " + url + ": cannot connect: " + lastErr);

  std::string req = "POST /users/" + EncodeSegment(name) + "/" + action + " HTTP/1.1\r\nHost: " + hostPort +
                    "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. A short send just moves sent forward.
    ssize_t n = ::send(conn.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (platform::Error err = waitFor(conn.fd, POLLOUT, "-admin " + url)) return err;
      continue;
    }
    if (n < 0) return platform::Error::New("-admin " + url + ": " + platform::SysErrorText(errno));
    sent += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    if (platform::Error err = waitFor(conn.fd, POLLIN, "-admin " + url)) return err;
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return platform::Error::New("-admin " + url + ": " + platform::SysErrorText(errno));
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
    // The limit covers headers and body together, and bounds memory if the peer never stops
    // sending.
    if (resp.size() > (1 << 20)) return platform::Error::New("-admin " + url + ": answer longer than 1 MiB");
  }
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  if (!resp.starts_with("HTTP/1.") || resp.size() < 12 || resp[8] != ' ')
    return platform::Error::New("-admin " + url + ": not an HTTP answer");
  int status = 0;
  // The checks above guarantee a space at index 8 and at least 12 bytes. "404" builds up as 4, 40,
  // 404.
  for (int i = 9; i < 12; ++i) {
    if (resp[i] < '0' || resp[i] > '9') return platform::Error::New("-admin " + url + ": not an HTTP answer");
    status = status * 10 + (resp[i] - '0');
  }
  size_t bodyAt = resp.find("\r\n\r\n");
  answer->status = status;
  // An answer without a blank line still reports its status, with an empty body.
  answer->body = bodyAt == std::string::npos ? std::string() : resp.substr(bodyAt + 4);
  while (answer->body.ends_with("\n")) answer->body.pop_back();
  return {};
}

}  // namespace ctl
