// The request signer against AWS's published Signature Version 4 examples and
// against botocore's signer (Debian's python3-botocore) on our own requests,
// and the signed conditional PUT that Create sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "storage/minio/minio.h"
#include "storage/minio/sign.h"
#include "support/support.h"

namespace {

using storage::minio::Authorization;
using storage::minio::Credentials;
using storage::minio::SignInput;
using storage::minio::Sha256Hex;

const Credentials kExampleCred{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr const char* kExampleDate = "20130524T000000Z";
constexpr const char* kExampleHost = "examplebucket.s3.amazonaws.com";

TEST(SignTest, AwsPublishedExamples) {
  const std::string empty(storage::minio::kEmptyPayloadHash);
  const std::string welcome = Sha256Hex("Welcome to Amazon S3.");
  EXPECT_EQ(welcome, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(Sha256Hex(""), empty);

  struct Case {
    const char* name;
    SignInput in;
    const char* signedHeaders;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object with range",
       {"GET", "/test.txt", {},
        {{"Host", kExampleHost}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty}, {"x-amz-date", kExampleDate}},
        empty},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with an encoded name",
       {"PUT", "/test$file.text", {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", kExampleHost}, {"x-amz-date", kExampleDate},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", welcome}},
        welcome},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (empty query value)",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", kExampleHost}, {"x-amz-date", kExampleDate}, {"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects (query sorted)",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", kExampleHost}, {"x-amz-date", kExampleDate}, {"x-amz-content-sha256", empty}},
        empty},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string auth = Authorization(c.in, kExampleCred, kExampleDate);
    EXPECT_EQ(auth, std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                                "SignedHeaders=") +
                        c.signedHeaders + ", Signature=" + c.signature);
  }
}

TEST(SignTest, CanonicalForms) {
  EXPECT_EQ(storage::minio::UriEncode("a b/c+d&é~", true), "a%20b/c%2Bd%26%C3%A9~");
  EXPECT_EQ(storage::minio::UriEncode("a/b", false), "a%2Fb");
  // Sorted by encoded name, then value; names and values both encoded.
  EXPECT_EQ(storage::minio::CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"continuation-token", "1/+="}, {"a", "w"}}),
            "a=w&a=x%20y&b=2&continuation-token=1%2F%2B%3D");
  SignInput in{"GET", "/b/k", {}, {{"X-Amz-Date", "d"}, {"Host", " h  \t x "}}, "p"};
  EXPECT_EQ(storage::minio::CanonicalRequest(in), "GET\n/b/k\n\nhost:h x\nx-amz-date:d\n\nhost;x-amz-date\np");
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The requests this client makes, signed by both signers.
TEST(SignTest, AgreesWithBotocore) {
  const char* python = "/usr/bin/python3";
  if (std::system("/usr/bin/python3 -c 'import botocore' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-botocore is not installed for /usr/bin/python3";
  }
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string contentType, body;
    bool ifNoneMatch = false;  // the conditional PUT of Create
  };
  const std::vector<Case> cases = {
      {"GET", "/alice/users", {}, "", ""},
      {"HEAD", "/alice", {}, "", ""},
      {"PUT", "/alice", {}, "", ""},
      {"PUT", "/my-bucket.v2/dir/a b+c&d~é=x.txt", {}, "application/octet-stream", "hello\nworld"},
      {"PUT", "/alice/users", {}, "application/octet-stream", "u1", true},
      {"GET", "/bucket", {{"list-type", "2"}, {"max-keys", "1000"}, {"encoding-type", "url"},
                          {"continuation-token", "1hi3lbeGRG+xWXI0l0UKC/XjB+13SMYwzLkXxb1Zdpc="}}, "", ""},
  };
  const Credentials cred{"S3RVER", "se/cr+et=key"};
  const std::string date = "20240229T235959Z";
  const std::string host = "127.0.0.1:9000";

  std::string json = "[";
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    std::string hash = Sha256Hex(c.body);
    SignInput in{c.method, c.path, c.query, {{"host", host}, {"x-amz-content-sha256", hash}, {"x-amz-date", date}}, hash};
    std::string headers = "{" + jsonText("Host") + ":" + jsonText(host);
    if (!c.contentType.empty()) {
      in.headers.emplace_back("content-type", c.contentType);
      headers += "," + jsonText("Content-Type") + ":" + jsonText(c.contentType);
    }
    if (c.ifNoneMatch) {
      in.headers.emplace_back("if-none-match", "*");
      headers += "," + jsonText("If-None-Match") + ":" + jsonText("*");
    }
    headers += "}";
    ours.push_back(Authorization(in, cred, date));
    std::string query = "[";
    for (const auto& [k, v] : c.query) query += (query.size() > 1 ? "," : "") + ("[" + jsonText(k) + "," + jsonText(v) + "]");
    query += "]";
    json += (json.size() > 1 ? "," : "") + ("{\"method\":" + jsonText(c.method) + ",\"base\":" + jsonText("http://" + host) +
                                            ",\"path\":" + jsonText(c.path) + ",\"query\":" + query + ",\"headers\":" +
                                            headers + ",\"body\":" + jsonText(c.body) + ",\"access\":" +
                                            jsonText(cred.accessKey) + ",\"secret\":" + jsonText(cred.secretKey) +
                                            ",\"date\":" + jsonText(date) + "}");
  }
  json += "]";

  testsupport::TempDir dir;
  std::ofstream(dir.file("in.json")) << json;
  std::string cmd = std::string(python) + " " + testsupport::kSourceDir + "/tests/minio/botocore_sign.py < " +
                    dir.file("in.json");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;

  std::istringstream lines(out);
  std::string line;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "botocore gave " << i << " lines";
    EXPECT_EQ(ours[i], line) << cases[i].method << " " << cases[i].path;
    EXPECT_NE(line.find("Credential=S3RVER/20240229/us-east-1/s3/aws4_request"), std::string::npos) << line;
    if (cases[i].ifNoneMatch) {
      EXPECT_NE(line.find("SignedHeaders=content-type;host;if-none-match;x-amz"), std::string::npos) << line;
    }
  }
}

// A listener on 127.0.0.1 that answers each request (one per connection)
// by its method with a fixed status, and keeps the heads it read. It stands
// in for an S3 server that honours conditional writes, which the test
// servers here do not.
class Answering {
 public:
  explicit Answering(std::map<std::string, int> statusByMethod) : status_(std::move(statusByMethod)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Answering() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (end != std::string::npos) {
        std::string head = in.substr(0, end);
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = lower.find("\r\ncontent-length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 18));
        while (in.size() < end + 4 + want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          heads_.push_back(head);
        }
        std::string method = head.substr(0, head.find(' '));
        int status = status_.count(method) ? status_[method] : 500;
        std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::map<std::string, int> status_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// The value of header name (lower case) in a request head, "" when missing.
std::string header(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "";
}

// Create's PUT carries "If-None-Match: *" inside the signature, and the
// server's 412 is ErrExists; a 200 stores. (GET answers 404: no object yet.)
TEST(SignTest, CreateSendsASignedConditionalPut) {
  for (int putStatus : {412, 200}) {
    SCOPED_TRACE(putStatus);
    Answering server({{"GET", 404}, {"PUT", putStatus}});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::unique_ptr<storage::DB> db;
    ASSERT_FALSE(storage::minio::NewMinio(host, "AKID", "se/cr+et", &db));
    EXPECT_FALSE(db->CreateIsAtomic());
    storage::Error err = db->Create("users", "u1", {"alice"});
    if (putStatus == 412) {
      EXPECT_EQ(err, storage::ErrExists);
    } else {
      EXPECT_FALSE(err);
    }
    std::vector<std::string> heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /alice/users HTTP/1.1");
    EXPECT_EQ(header(heads[0], "if-none-match"), "");
    const std::string& put = heads[1];
    EXPECT_EQ(put.substr(0, put.find("\r\n")), "PUT /alice/users HTTP/1.1");
    EXPECT_EQ(header(put, "if-none-match"), "*");
    // The signature the client sent is the one over exactly these headers.
    SignInput in{"PUT", "/alice/users", {},
                 {{"host", host}, {"x-amz-content-sha256", Sha256Hex("u1")}, {"x-amz-date", header(put, "x-amz-date")},
                  {"content-type", "application/octet-stream"}, {"if-none-match", "*"}},
                 Sha256Hex("u1")};
    EXPECT_EQ(header(put, "x-amz-content-sha256"), Sha256Hex("u1"));
    EXPECT_EQ(header(put, "authorization"), Authorization(in, Credentials{"AKID", "se/cr+et"}, header(put, "x-amz-date")));
    EXPECT_NE(header(put, "authorization").find("SignedHeaders=content-type;host;if-none-match;"), std::string::npos);
  }
}

}  // namespace
