// The S3 listing reader: the S3 client lists a bucket from a server on
// 127.0.0.1 (a thread of this program) that answers every request with the
// input as a 200 listing page. Whatever the page, the listing ends: with an
// error naming a malformed listing, or with the names the page holds; a page
// that claims more follows is fetched at most once more (the same token
// again ends the listing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "storage/s3/client.h"
#include "check.h"


namespace {


size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A one-thread HTTP server that answers each request with the current page
// and closes the connection.
class PageServer {
 public:
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();
  }
  int port() const { return port_; }
  void SetPage(std::string page) {
    std::lock_guard lock(mu_);
    page_ = std::move(page);
    requests_ = 0;
  }
  int requests() const { return requests_; }

 private:
  void run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string out;
      {
        std::lock_guard lock(mu_);
        out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: " +
              std::to_string(page_.size()) + "\r\n\r\n" + page_;
      }
      for (size_t off = 0; off < out.size();) {
        ssize_t n = write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string page_;
  std::atomic<int> requests_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PageServer* server = new PageServer();
  static std::unique_ptr<storage::s3::Client> client = [] {
    std::unique_ptr<storage::s3::Client> c;
    CHECK(!storage::s3::Client::Make("127.0.0.1:" + std::to_string(server->port()), "", "", &c));
    return c;
  }();
  std::string_view page(reinterpret_cast<const char*>(data), size);
  server->SetPage(std::string(page));
  size_t names = 0;
  platform::Error err = client->ListObjects("fuzz-bucket", [&](const std::string& name) {
    ++names;
    return true;
  });
  CHECK(server->requests() <= 2);
  CHECK(names <= 2 * count(page, "Contents"));
  if (!err) CHECK(page.find("ListBucketResult") != std::string_view::npos);
  return 0;
}
