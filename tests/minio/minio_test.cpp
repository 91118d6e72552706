// The minio store against a real S3 server: the one tests/servers/s3rver.sh
// starts, or any endpoint given by TW_S3_ENDPOINT, TW_S3_ACCESS_KEY and
// TW_S3_SECRET_KEY. Every test works in buckets of its own random names.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "storage/minio/client.h"
#include "storage/minio/minio.h"
#include "support/support.h"

namespace {

using storage::ErrNotFound;
using storage::Error;

// A TCP relay on 127.0.0.1 in front of the S3 server that counts the
// listing requests passing through it, to see how many pages a List fetched.
class CountingRelay {
 public:
  explicit CountingRelay(const std::string& upstream) : upstream_(upstream) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CountingRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
    close(listener_);
  }
  int port() const { return port_; }
  int listings() const { return listings_; }

 private:
  int dialUpstream() {
    size_t colon = upstream_.rfind(':');
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    std::string host = upstream_.substr(0, colon), port = colon == std::string::npos ? "80" : upstream_.substr(colon + 1);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    return fd;
  }
  void acceptLoop() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0 || stop_) {
        if (client >= 0) close(client);
        return;
      }
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }
  // Relays both ways until either side closes or the relay stops.
  void pump(int client) {
    int server = dialUpstream();
    std::string seen;  // client bytes not yet searched to the end
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    while (server >= 0 && !stop_) {
      if (poll(fds, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || write(fds[1 - i].fd, buf, n) != n) {
          done = true;
          break;
        }
        if (i == 0) {
          seen.append(buf, n);
          for (size_t at; (at = seen.find("list-type=2")) != std::string::npos;) {
            ++listings_;
            seen.erase(0, at + 1);
          }
          if (seen.size() > 16) seen.erase(0, seen.size() - 16);
        }
      }
      if (done) break;
    }
    if (server >= 0) close(server);
    close(client);
  }

  std::string upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> listings_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards pumps_
  std::vector<std::thread> pumps_;
};

class MinioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = testsupport::Env("TW_S3_ENDPOINT");
    access_ = testsupport::Env("TW_S3_ACCESS_KEY");
    secret_ = testsupport::Env("TW_S3_SECRET_KEY");
    if (endpoint_.empty()) GTEST_SKIP() << "TW_S3_ENDPOINT is not set (tests/servers/s3rver.sh starts a server)";
    db_ = open(access_, secret_);
    ASSERT_NE(db_, nullptr);
  }

  std::unique_ptr<storage::DB> open(const std::string& user, const std::string& pass, std::string addr = "") {
    std::unique_ptr<storage::DB> db;
    Error err = storage::minio::NewMinio(addr.empty() ? endpoint_ : addr, user, pass, &db);
    EXPECT_FALSE(err) << err.message();
    return db;
  }

  // A bucket name of this test's own.
  static std::string fresh() { return "tw-" + testsupport::RandomToken(16); }

  std::string endpoint_, access_, secret_;
  std::unique_ptr<storage::DB> db_;
};

TEST_F(MinioTest, ValuesAndNamesSurviveTheTrip) {
  std::string ns = fresh();
  std::string binary("\0\x01\xff\r\n<&>", 8);
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  struct Case {
    std::string key, value;
  };
  const Case cases[] = {
      {"plain", "v"},          {"binary", binary},           {"big", big},
      {"a b+c", "1"},          {"dir/sub/key", "2"},        {"100%", "3"},
      {"\xc3\xa9t\xc3\xa9", "4"}, {"q?x=y#z", "5"},          {"a&b", "6"},
  };
  for (const auto& c : cases) ASSERT_FALSE(db_->Set(c.key, c.value, {ns})) << c.key;
  for (const auto& c : cases) {
    std::string v;
    ASSERT_FALSE(db_->Get(c.key, {ns}, &v)) << c.key;
    EXPECT_TRUE(v == c.value) << c.key << ": " << v.size() << " bytes, want " << c.value.size();
  }
}

TEST_F(MinioTest, UpperCaseNamespaceIsRefusedAndMakesNothing) {
  std::string ns = "Alice" + testsupport::RandomToken(8);
  Error err = db_->Set("users", "u1", {ns});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Bucket name contains invalid characters");

  std::unique_ptr<storage::minio::Client> client;
  ASSERT_FALSE(storage::minio::Client::Make(endpoint_, access_, secret_, &client));
  bool exists = true;
  ASSERT_FALSE(client->BucketExists(ns, &exists));
  EXPECT_FALSE(exists);
}

TEST_F(MinioTest, ListInOrderWithinLimits) {
  std::string ns = fresh();
  std::vector<std::string> keys;
  ASSERT_FALSE(db_->List({ns}, {}, &keys));  // no bucket: empty, no error
  EXPECT_TRUE(keys.empty());

  for (const char* k : {"users", "access", "~tilde", "b", "c", "d", "da", "dir/x", "\tTab"}) {
    ASSERT_FALSE(db_->Set(k, "v", {ns})) << k;
  }
  struct Case {
    std::vector<std::string_view> limits;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"access", "b", "c", "d", "da", "dir/x", "users"}},  // "\tTab" under, "~tilde" over
      {{"b", "d"}, {"b", "c", "d"}},
      {{"", "b"}, {"\tTab", "access", "b"}},
      {{"da"}, {"da", "dir/x", "users"}},
      {{"x", "y"}, {}},
      {{"~", "~~"}, {"~tilde"}},
  };
  for (const auto& c : cases) {
    keys.clear();
    ASSERT_FALSE(db_->List({ns}, c.limits, &keys));
    EXPECT_EQ(keys, c.want) << c.limits.size() << " limits";
  }
}

// More than one page of 1000 names; the bounds and the order hold across
// the page boundary.
TEST_F(MinioTest, ListFollowsPages) {
  std::string ns = fresh();
  ASSERT_FALSE(db_->Set("k0000", "v", {ns}));
  constexpr int kObjects = 1105;
  std::unique_ptr<storage::minio::Client> client;
  ASSERT_FALSE(storage::minio::Client::Make(endpoint_, access_, secret_, &client));
  std::atomic<int> next{1}, failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < kObjects; i = next++) {
        char name[16];
        std::snprintf(name, sizeof name, "k%04d", i);
        if (client->PutObject(ns, name, "v", "application/octet-stream")) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_EQ(failures.load(), 0);

  std::vector<std::string> keys;
  ASSERT_FALSE(db_->List({ns}, {}, &keys));
  ASSERT_EQ(keys.size(), static_cast<size_t>(kObjects));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "k0000");
  EXPECT_EQ(keys.back(), "k1104");

  keys.clear();
  ASSERT_FALSE(db_->List({ns}, {"k0990", "k1010"}, &keys));
  ASSERT_EQ(keys.size(), 21u);
  EXPECT_EQ(keys.front(), "k0990");
  EXPECT_EQ(keys.back(), "k1010");

  // A listing that passes its upper bound on the first page fetches no more.
  if (endpoint_.rfind("https://", 0) == 0) return;
  struct Case {
    std::vector<std::string_view> limits;
    size_t names;
    int pages;
  };
  const Case cases[] = {{{"k0000", "k0005"}, 6, 1}, {{"k0990", "k1010"}, 21, 2}, {{}, kObjects, 2}};
  for (const auto& c : cases) {
    CountingRelay relay(endpoint_);
    ASSERT_NE(relay.port(), 0);
    auto viaRelay = open(access_, secret_, "127.0.0.1:" + std::to_string(relay.port()));
    keys.clear();
    ASSERT_FALSE(viaRelay->List({ns}, c.limits, &keys));
    EXPECT_EQ(keys.size(), c.names);
    EXPECT_EQ(relay.listings(), c.pages) << c.names << " names";
  }
}

TEST_F(MinioTest, WrongSecretIsRefusedByTheServer) {
  std::string ns = fresh();
  ASSERT_FALSE(db_->Set("k", "v", {ns}));
  const std::string wrong = "not-the-secret-" + testsupport::RandomToken(6);
  auto bad = open(access_.empty() ? "someone" : access_, wrong);
  std::string v;
  Error get = bad->Get("k", {ns}, &v);
  ASSERT_TRUE(get);
  EXPECT_NE(get, ErrNotFound);
  EXPECT_NE(get.message().find("SignatureDoesNotMatch"), std::string::npos) << get.message();
  Error set = bad->Set("k2", "v", {ns});
  ASSERT_TRUE(set);
  for (const Error& e : {get, set}) EXPECT_EQ(e.message().find(wrong), std::string::npos) << e.message();
  EXPECT_EQ(db_->Get("k2", {ns}, &v), ErrNotFound);
}

// With an empty access key nothing is signed, so a wrong secret does not
// matter: the server either serves anonymous requests or refuses them as
// anonymous, never for a bad signature.
TEST_F(MinioTest, EmptyKeySendsUnsignedRequests) {
  std::string ns = fresh();
  ASSERT_FALSE(db_->Set("k", "v", {ns}));
  auto anon = open("", "wrong");
  std::string v;
  Error err = anon->Get("k", {ns}, &v);
  if (err) {
    EXPECT_EQ(err.message().find("SignatureDoesNotMatch"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("AccessDenied"), std::string::npos) << err.message();
  } else {
    EXPECT_EQ(v, "v");  // this server serves anonymous requests (s3rver does)
  }
}

TEST_F(MinioTest, HttpsToAPlainServerFails) {
  if (endpoint_.rfind("https://", 0) == 0) GTEST_SKIP() << "the endpoint already speaks HTTPS";
  auto tls = open(access_, secret_, "https://" + endpoint_);
  std::string v;
  Error err = tls->Get("k", {fresh()}, &v);
  ASSERT_TRUE(err);
  EXPECT_NE(err, ErrNotFound);
  EXPECT_NE(err.message().find("https://" + endpoint_), std::string::npos) << err.message();
  EXPECT_TRUE(err.message().find("SSL") != std::string::npos || err.message().find("TLS") != std::string::npos)
      << err.message();
}

// Two first writes into one new namespace race on the bucket's creation:
// each either succeeds or fails with the server's error for the creation.
TEST_F(MinioTest, RacingFirstWrites) {
  std::string ns = fresh();
  std::vector<Error> errs(6);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < errs.size(); ++i) {
    workers.emplace_back([&, i] { errs[i] = db_->Set("k" + std::to_string(i), "v", {ns}); });
  }
  for (auto& w : workers) w.join();
  int ok = 0;
  for (size_t i = 0; i < errs.size(); ++i) {
    std::string v;
    if (errs[i]) {
      EXPECT_NE(errs[i].message().find("Bucket"), std::string::npos) << errs[i].message();
      continue;
    }
    ++ok;
    ASSERT_FALSE(db_->Get("k" + std::to_string(i), {ns}, &v));
  }
  EXPECT_GE(ok, 1);
}

}  // namespace

namespace {

// Within one store, Create is atomic whatever the server does with the
// condition: racing Creates of one record in a new namespace (which also
// race on the bucket's creation) give one success and ErrExists for the
// rest, and the winner's value stays.
TEST_F(MinioTest, CreateStoresOnceWithinTheProcess) {
  for (int round = 0; round < 3; ++round) {
    std::string ns = fresh();
    std::vector<Error> errs(8);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < errs.size(); ++i)
      workers.emplace_back([&, i] { errs[i] = db_->Create("users", "u" + std::to_string(i), {ns}); });
    for (auto& w : workers) w.join();
    int won = -1;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (errs[i]) {
        EXPECT_EQ(errs[i], storage::ErrExists) << errs[i].message();
        continue;
      }
      EXPECT_EQ(won, -1) << "two Creates succeeded";
      won = static_cast<int>(i);
    }
    ASSERT_NE(won, -1);
    std::string v;
    ASSERT_FALSE(db_->Get("users", {ns}, &v));
    EXPECT_EQ(v, "u" + std::to_string(won));
    EXPECT_EQ(db_->Create("users", "again", {ns}), storage::ErrExists);
    EXPECT_EQ(db_->Create("users", "x", {"Upper"}).message(), "Bucket name contains invalid characters");
  }
}

}  // namespace
