// The Redis store on the service's own event loops: a call made on a loop
// goes out on that loop's connection and completes on its thread; the
// callers off the loops share the fallback loop's; a drop is shared by the
// calls behind it on each loop's connection. Against servers of the test's
// own.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/loops.h"
#include "redis/helpers.h"
#include "storage/redis/redis.h"

namespace {

using redistest::PrivateRedis;
using redistest::RawClient;
using storage::DB;
using storage::Error;
using storage::ErrNotFound;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;  // only against hanging

#define SKIP_WITHOUT_REDIS_SERVER()                      \
  if (!std::filesystem::exists("/usr/bin/redis-server")) \
  GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh test installs it)"

// A thread that runs an io_context as a bound loop, as an HTTP I/O thread
// does.
struct LoopThread {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(ioc);
  std::promise<std::thread::id> started;
  std::thread thread{[this] {
    platform::LoopScope scope(ioc);
    started.set_value(std::this_thread::get_id());
    ioc.run();
  }};
  const std::thread::id id = started.get_future().get();
  ~LoopThread() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
};

// What one asynchronous call saw: its answer and the thread it completed on.
struct Seen {
  Error err;
  std::string value;
  std::thread::id on;
  platform::Loop* loop = nullptr;
};

// Makes n GetAsync calls of key in one turn of loop (so they go out
// together), recording into seen.
void getsOn(LoopThread& l, DB& db, const std::string& key, std::vector<Seen>& seen, redistest::Completions& done) {
  boost::asio::post(l.ioc, [&db, key, &seen, &done] {
    for (Seen& s : seen)
      db.GetAsync(key, {}, &s.value, [&s, &done](Error err) {
        s.err = std::move(err);
        s.on = std::this_thread::get_id();
        s.loop = platform::CurrentLoop();
        done.Add();
      });
  });
}

int counter(RawClient& raw, const std::string& section, const std::string& field) {
  auto r = raw.Do({"INFO", section});
  if (!r || r->type != REDIS_REPLY_STRING) return -1;
  std::string info(r->str, r->len);
  size_t at = info.find(field + ":");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + field.size() + 1));
}

TEST(RedisPipeline, EachLoopHasItsOwnConnectionAndCompletesOnIt) {
  SKIP_WITHOUT_REDIS_SERVER();
  PrivateRedis server("pw-" + testsupport::RandomToken());
  ASSERT_TRUE(server.Start());
  RawClient raw(server.addr(), server.pass());
  std::unique_ptr<DB> db;
  ASSERT_FALSE(storage::redis::NewRedis(server.addr(), "", server.pass(), &db));  // the fallback loop's
  ASSERT_FALSE(db->Set("k", std::string_view("v"), {}));
  const int before = counter(raw, "clients", "connected_clients");  // raw and the fallback loop's
  ASSERT_EQ(before, 2);
  {
    LoopThread a, b;
    redistest::Completions done;
    std::vector<Seen> onA(16), onB(16);
    for (int round = 0; round < 3; ++round) {
      getsOn(a, *db, "k", onA, done);
      getsOn(b, *db, "k", onB, done);
      ASSERT_TRUE(done.WaitFor(32 * (round + 1), kBound));
      for (auto* seen : {&onA, &onB})
        for (const Seen& s : *seen) {
          EXPECT_FALSE(s.err) << s.err.message();
          EXPECT_EQ(s.value, "v");
          EXPECT_EQ(s.on, seen == &onA ? a.id : b.id) << "completed off the calling loop";
        }
    }
    EXPECT_EQ(counter(raw, "clients", "connected_clients"), before + 2) << "one connection per loop";
  }
  db.reset();
}

// The blocking forms, from a loop or not, and the asynchronous calls made
// off the loops run on the fallback loop: a blocking call on a loop thread
// does not wait for that thread.
TEST(RedisPipeline, CallersOffTheLoopsShareTheFallbackLoop) {
  SKIP_WITHOUT_REDIS_SERVER();
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  RawClient raw(server.addr(), "");
  std::unique_ptr<DB> db;
  ASSERT_FALSE(storage::redis::NewRedis(server.addr(), "", "", &db));
  ASSERT_FALSE(db->Set("k", std::string_view("v"), {}));
  redistest::Completions done;
  std::vector<Seen> seen(8);
  for (Seen& s : seen)
    db->GetAsync("k", {}, &s.value, [&s, &done](Error err) {
      s.err = std::move(err);
      s.on = std::this_thread::get_id();
      s.loop = platform::CurrentLoop();
      done.Add();
    });
  ASSERT_TRUE(done.WaitFor(8, kBound));
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.loop, &platform::Fallback());
    EXPECT_NE(s.on, std::this_thread::get_id());
  }
  {
    LoopThread l;
    std::promise<Error> blocking;
    std::string got;
    boost::asio::post(l.ioc, [&] { blocking.set_value(db->Get("k", {}, &got)); });
    auto f = blocking.get_future();
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready) << "a blocking call on a loop waited for its thread";
    EXPECT_FALSE(f.get());
    EXPECT_EQ(got, "v");
  }
  EXPECT_EQ(counter(raw, "clients", "connected_clients"), 2) << "raw and the fallback loop's only";
}

// Calls in flight when the server dies fail; on each loop, the calls after
// the drop share one new connection.
TEST(RedisPipeline, ADropIsSharedByTheCallsBehindItOnEachLoop) {
  SKIP_WITHOUT_REDIS_SERVER();
  PrivateRedis server("pw-" + testsupport::RandomToken());
  ASSERT_TRUE(server.Start());
  std::unique_ptr<DB> db;
  ASSERT_FALSE(storage::redis::NewRedis(server.addr(), "", server.pass(), &db));
  LoopThread a, b;
  redistest::Completions done;
  int expected = 0;
  auto round = [&](std::vector<Seen>& onA, std::vector<Seen>& onB) {
    getsOn(a, *db, "k", onA, done);
    getsOn(b, *db, "k", onB, done);
    expected += static_cast<int>(onA.size() + onB.size());
    return done.WaitFor(expected, kBound);
  };
  std::vector<Seen> a1(1), b1(1);
  ASSERT_TRUE(round(a1, b1));  // both loops connected
  EXPECT_EQ(a1[0].err, ErrNotFound) << a1[0].err.message();

  server.Signal(SIGSTOP);
  std::vector<Seen> a2(8), b2(8);
  getsOn(a, *db, "k", a2, done);
  getsOn(b, *db, "k", b2, done);
  expected += 16;
  std::this_thread::sleep_for(200ms);  // written, stalled
  server.Stop();                       // killed while stopped: both connections drop
  ASSERT_TRUE(done.WaitFor(expected, kBound));
  for (auto* seen : {&a2, &b2})
    for (const Seen& s : *seen) {
      EXPECT_TRUE(s.err) << "in flight on a dropped connection, and succeeded";
      EXPECT_NE(s.err, ErrNotFound);
    }

  ASSERT_TRUE(server.Start());
  RawClient raw(server.addr(), server.pass());
  const int connections = counter(raw, "stats", "total_connections_received");
  std::vector<Seen> a3(16), b3(16);
  ASSERT_TRUE(round(a3, b3));
  for (auto* seen : {&a3, &b3})
    for (const Seen& s : *seen) EXPECT_EQ(s.err, ErrNotFound) << s.err.message();
  EXPECT_EQ(counter(raw, "stats", "total_connections_received") - connections, 2) << "one new connection per loop";
  db.reset();
}

}  // namespace
