// Stores whose reads never wait (bolt, leveldb): the handlers run on the I/O
// threads, and only a call that may wait (a write) goes to a worker, while
// the request waits for it holding no thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "server/server.h"
#include "service/fixture.h"
#include "storage/bolt/bolt.h"
#include "storage/leveldb/leveldb.h"
#include "support/support.h"

namespace {

using storage::Error;

// A store over a real engine whose writes of names starting with "stuck"
// wait until released: enough of them hold every worker and fill the queue
// behind.
class HoldingStore : public storage::DB {
 public:
  explicit HoldingStore(std::unique_ptr<storage::DB> inner) : inner_(std::move(inner)) {}
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};

  Error Close() override { return inner_->Close(); }
  Error Get(std::string_view key, storage::Parts ns, std::string* value) override {
    return inner_->Get(key, ns, value);
  }
  Error List(storage::Parts ns, storage::Parts limits, std::vector<std::string>* keys) override {
    return inner_->List(ns, limits, keys);
  }
  Error Set(std::string_view key, storage::Value value, storage::Parts ns) override {
    Error err = inner_->Set(key, value, ns);
    if (!ns.empty() && ns[0].starts_with("stuck")) {
      ++held;
      released.wait();
    }
    return err;
  }
  bool Waits(Call c) const override { return inner_->Waits(c); }

 private:
  std::unique_ptr<storage::DB> inner_;
};

struct Kind {
  const char* name;
  Error (*open)(const std::string& dir, std::unique_ptr<storage::DB>* db);
};
const Kind kKinds[] = {
    {"bolt",
     [](const std::string& dir, std::unique_ptr<storage::DB>* db) {
       std::unique_ptr<storage::bolt::Bolt> b;
       Error err = storage::bolt::Bolt::Open(dir + "/db.bolt", &b);
       *db = std::move(b);
       return err;
     }},
    {"leveldb",
     [](const std::string& dir, std::unique_ptr<storage::DB>* db) {
       std::unique_ptr<storage::leveldb::LevelDB> l;
       Error err = storage::leveldb::LevelDB::Open(dir + "/db.leveldb", &l);
       *db = std::move(l);
       return err;
     }},
};

TEST(Workers, ReadsAnswerWhileEveryWorkerIsHeld) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    testsupport::TempDir dir;
    std::unique_ptr<storage::DB> engine;
    ASSERT_FALSE(kind.open(dir.path(), &engine));
    ASSERT_TRUE(engine->Waits(storage::DB::Call::kWrite) && !engine->Waits(storage::DB::Call::kRead));
    auto store = std::make_unique<HoldingStore>(std::move(engine));
    HoldingStore* hs = store.get();
    servicetest::LiveService live(std::move(store));
    const int port = live.port();
    std::vector<std::future<testsupport::Response>> held;
    struct Stop {
      std::function<void()> f;
      ~Stop() { f(); }
    } stop{[&] {
      try {
        hs->release.set_value();
      } catch (const std::future_error&) {
      }
      for (auto& f : held)
        if (f.valid()) f.wait();
    }};

    // Registration and the first authorization write on a worker and
    // answer as they would anywhere.
    EXPECT_EQ(testsupport::Post(port, "/users/submit", "username=alice").status, 200);
    EXPECT_EQ(testsupport::Post(port, "/users/submit", "username=alice").status, 409);
    testsupport::Response first = testsupport::Get(port, "/authorize/alice");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.size(), 36u) << first.body;

    // More held registrations than the pool has threads: every worker is
    // held (inside the store, or waiting for a lock that a held one has)
    // and the rest queue behind them. Nothing here is answered before the
    // release, however slow the machine is: the requests' own bounds are
    // only for a broken server.
    constexpr auto kBound = std::chrono::minutes(2);
    auto request = [port, kBound](const std::string& method, const std::string& target, const std::string& body) {
      return testsupport::RawRequest(port,
                                     method + " " + target +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body,
                                     kBound);
    };
    constexpr int kHeld = 400;
    for (int i = 0; i < kHeld; ++i)
      held.push_back(std::async(std::launch::async, [request, i] {
        return request("POST", "/users/submit", "username=stuck" + std::to_string(i));
      }));
    // Until each registration is on a worker or queued for one.
    for (auto end = std::chrono::steady_clock::now() + kBound;
         live.http().WorkerThreads() + static_cast<int>(live.http().WorkerQueued()) != kHeld &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t queued = live.http().WorkerQueued();
    ASSERT_EQ(live.http().WorkerThreads() + static_cast<int>(queued), kHeld);
    ASSERT_GE(live.http().WorkerThreads(), 8);
    ASSERT_GT(queued, 0u) << "the pool should be smaller than the held load";

    // An existing user's authorization and the other read routes answer
    // from the I/O threads.
    auto again = std::async(std::launch::async, [request] { return request("GET", "/authorize/alice", ""); });
    auto page = std::async(std::launch::async, [request] { return request("GET", "/users/register", ""); });
    EXPECT_EQ(again.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(page.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(live.http().WorkerQueued(), queued) << "no worker was freed meanwhile";

    hs->release.set_value();
    testsupport::Response a = again.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, first.body);
    EXPECT_EQ(page.get().status, 200);
    int ok = 0;
    for (auto& f : held) ok += f.get().status == 200;
    EXPECT_EQ(ok, kHeld) << "each held registration was stored";
    std::string value;
    EXPECT_FALSE(live.service().store().Get("users", {"stuck0"}, &value));
    EXPECT_FALSE(live.service().store().Get("users", {"stuck" + std::to_string(kHeld - 1)}, &value));

  }
}

}  // namespace
