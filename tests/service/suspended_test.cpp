// Coroutine handlers whose store calls complete later, on another thread:
// the request waits suspended, holding no thread, and goes on on its own
// I/O thread once the call completes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "http/server.h"
#include "server/server.h"
#include "service/fixture.h"
#include "storage/await.h"
#include "storage/map/map.h"
#include "storage/workers.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using storage::Error;

// A thread that runs tasks after a short random delay, in the order they
// come: the "store's own thread" of these tests.
class Later {
 public:
  Later() : thread_([this] { run(); }) {}
  ~Later() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::mt19937 rng(7);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      f();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// An http::Server on 127.0.0.1 serving handler until the end of the scope.
struct Serving {
  explicit Serving(http::ServerOptions o) : http(std::move(o)) {
    EXPECT_FALSE(http.Listen());
    port = http.Port();
    thread = std::thread([this] { served = http.Serve(); });
  }
  ~Serving() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    http.Shutdown(500ms);
    thread.join();
  }
  http::Server http;
  int port = 0;
  platform::Error served;
  std::thread thread;
};

// A store whose asynchronous calls complete on a thread of its own (over
// the in-memory kind): the handlers answer from the completions, resumed on
// their I/O threads, as they answer from a store that completes in the
// call.
class LaterStore : public storage::DB {
 public:
  Later later;
  storage::map::Map inner;
  std::atomic<int> asyncCalls{0};

  Error Close() override { return inner.Close(); }
  Error Get(std::string_view key, storage::Parts ns, std::string* value) override {
    return inner.Get(key, ns, value);
  }
  Error List(storage::Parts ns, storage::Parts limits, std::vector<std::string>* keys) override {
    return inner.List(ns, limits, keys);
  }
  Error Set(std::string_view key, storage::Value value, storage::Parts ns) override {
    return inner.Set(key, value, ns);
  }
  Error Create(std::string_view key, std::string_view value, storage::Parts ns) override {
    return inner.Create(key, value, ns);
  }
  void GetAsync(std::string_view key, storage::Parts ns, std::string* value, Done done) override {
    ++asyncCalls;
    later.Post([this, k = std::string(key), n = storage::resolveNamespace(ns), value, done = std::move(done)] {
      done(inner.Get(k, {n}, value));
    });
  }
  void SetAsync(std::string_view key, storage::Value value, storage::Parts ns, Done done) override {
    ++asyncCalls;
    later.Post([this, k = std::string(key), v = value ? std::optional<std::string>(*value) : std::nullopt,
                n = storage::resolveNamespace(ns), done = std::move(done)] {
      done(inner.Set(k, v ? storage::Value(*v) : std::nullopt, {n}));
    });
  }
  void CreateAsync(std::string_view key, std::string_view value, storage::Parts ns, Done done) override {
    ++asyncCalls;
    later.Post([this, k = std::string(key), v = std::string(value), n = storage::resolveNamespace(ns),
                done = std::move(done)] { done(inner.Create(k, v, {n})); });
  }
};

// A store whose every call may wait: OnWorkers makes it on a worker.
class WaitingStore : public storage::map::Map {
 public:
  bool Waits(Call) const override { return true; }
};

// Requests pipelined on one connection are answered in order, whether their
// handler answered at once, after a call that completed on a store's own
// thread, or after one made on a worker.
TEST(Suspended, ConcurrentConnectionsGetAnswersInRequestOrder) {
  LaterStore laterStore;
  auto pool = std::make_shared<platform::WorkerPool>(4, platform::WorkerPool::kDefaultQueue);
  storage::OnWorkers onWorkers(std::make_unique<WaitingStore>(), pool);
  std::atomic<int> wrongThread{0};
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.ioThreads = 2;
  o.workers = pool;
  o.asyncHandler = [&](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (r.path.starts_with("/now")) {
      w.Write("now " + r.path);
      co_return;
    }
    const bool later = r.path.starts_with("/later");
    storage::DB& db = later ? static_cast<storage::DB&>(laterStore) : onWorkers;
    const std::thread::id before = std::this_thread::get_id();
    Error err;
    std::string value;
    co_await storage::Get(db, "k", "ns", &value, &err);
    if (std::this_thread::get_id() != before) ++wrongThread;
    w.Write(std::string(later ? "later " : "worker ") + r.path + (err == storage::ErrNotFound ? "" : " ?"));
  };
  Serving s(std::move(o));

  const char* paths[] = {"/later/1", "/now/2", "/worker/3", "/later/4", "/later/5", "/worker/6", "/now/7"};
  const char* kinds[] = {"later", "now", "worker", "later", "later", "worker", "now"};
  testsupport::Together(16, [&](int) {
    std::string raw;
    for (const char* p : paths) raw += std::string("GET ") + p + " HTTP/1.1\r\nHost: t\r\n\r\n";
    raw += "GET /now/end HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    std::string got = testsupport::RawExchange(s.port, raw);
    size_t at = 0;
    for (size_t i = 0; i < std::size(paths); ++i) {
      const std::string body = std::string(kinds[i]) + " " + paths[i];
      const size_t plain = got.find("\r\n\r\n" + body, at);
      EXPECT_NE(plain, std::string::npos) << body << " in order, in:\n" << got;
      if (plain == std::string::npos) return;
      EXPECT_NE(got.substr(plain + 4 + body.size(), 2), " ?") << body << ": the call's answer was lost";
      at = plain + body.size();
    }
    EXPECT_NE(got.find("now /now/end", at), std::string::npos);
  });
  EXPECT_EQ(wrongThread.load(), 0) << "a handler went on on another thread than its own";
}

// A store whose Gets complete only when the test says so.
class HeldStore : public storage::map::Map {
 public:
  std::mutex mu;
  std::condition_variable cv;
  Done held;
  void GetAsync(std::string_view, storage::Parts, std::string*, Done done) override {
    std::lock_guard lock(mu);
    held = std::move(done);
    cv.notify_one();
  }
};

// Serve waits for a call still to complete when the connections close, and
// returns once it has, the store then free to close.
TEST(Suspended, ServeWaitsForCallsStillOutstanding) {
  HeldStore store;
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.ioThreads = 1;
  o.asyncHandler = [&](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    Error err;
    std::string value;
    co_await storage::Get(store, "k", "ns", &value, &err);
    w.Write("done");
  };
  Serving s(std::move(o));
  std::thread client([port = s.port] { (void)testsupport::Get(port, "/x"); });
  {
    std::unique_lock lock(store.mu);
    ASSERT_TRUE(store.cv.wait_for(lock, 10s, [&] { return store.held != nullptr; }));
  }
  std::atomic<bool> completed{false};
  std::thread completer([&] {
    std::this_thread::sleep_for(300ms);
    completed = true;
    std::lock_guard lock(store.mu);
    store.held(Error());
  });
  s.http.Shutdown(50ms);
  s.thread.join();
  EXPECT_TRUE(completed.load()) << "Serve returned before the outstanding call completed";
  EXPECT_TRUE(s.http.Drained());
  completer.join();
  client.join();
}

TEST(Suspended, ConcurrentHandlersAnswerFromTheStoresCompletions) {
  auto store = std::make_unique<LaterStore>();
  LaterStore* ls = store.get();
  servicetest::LiveService live(std::move(store));
  const int port = live.port();

  struct Step {
    const char* method;
    const char* target;
    int status;
    const char* body;  // null: any; "uuid": a 36-character value
  } steps[] = {
      {"POST", "/users/submit", 200, ""},
      {"POST", "/users/submit", 409, "user already exists\n"},
      {"GET", "/authorize/nobody", 403, "unknown user\n"},
      {"GET", "/authorize/alice", 200, "uuid"},  // the first: records written under the lock
      {"GET", "/authorize/alice", 200, "uuid"},
      {"GET", "/users/register", 200, nullptr},
  };
  std::string access;
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.method) + " " + st.target);
    testsupport::Response r = std::string(st.method) == "POST"
                                  ? testsupport::Post(port, st.target, "username=alice")
                                  : testsupport::Get(port, st.target);
    EXPECT_EQ(r.status, st.status) << r.raw;
    if (!st.body) continue;
    if (std::string(st.body) == "uuid") {
      EXPECT_EQ(r.body.size(), 36u) << r.body;
      if (access.empty()) access = r.body;
      EXPECT_EQ(r.body, access) << "one access value per user";
    } else {
      EXPECT_EQ(r.body, st.body);
    }
  }
  EXPECT_GE(ls->asyncCalls.load(), 9);

  // Many first authorizations and registrations at once: one 200 per name,
  // one access value per user.
  std::vector<testsupport::Response> reg(32), auth(32);
  testsupport::Together(32, [&](int i) { reg[i] = testsupport::Post(port, "/users/submit", "username=bob"); });
  int ok = 0;
  for (const auto& r : reg) ok += r.status == 200;
  EXPECT_EQ(ok, 1);
  testsupport::Together(32, [&](int i) { auth[i] = testsupport::Get(port, "/authorize/bob"); });
  for (const auto& r : auth) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, auth[0].body);
  }
}

}  // namespace
