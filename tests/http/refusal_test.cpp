// The server's own 503 to a request that no worker takes: the client gets
// the plain-text refusal, and the request hook is told that it was the
// server's answer because no worker took it (which the metrics count as
// the worker pool's queue full), not a handler's 503.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "platform/workers.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

TEST(Refusal, ARequestNoWorkerTakesIsTheServersOwn503) {
  // One worker and room for one more task: a third request is refused.
  auto pool = std::make_shared<platform::WorkerPool>(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  std::mutex seenMu;
  std::vector<http::Completed> seen;

  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.ioThreads = 1;
  o.workers = pool;
  o.handlerMayBlock = true;
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/busy") {
      http::Error(w, "busy here", 503);  // a handler's own 503
      return;
    }
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.Write("done");
  };
  o.onRequestDone = [&](const http::Completed& c) {
    std::lock_guard lock(seenMu);
    seen.push_back(c);
    seen.back().remote = seen.back().method = seen.back().path = {};
  };
  http::Server server(std::move(o));
  ASSERT_FALSE(server.Listen());
  const int port = server.Port();
  std::thread serving([&] { (void)server.Serve(); });

  std::thread held([&] { EXPECT_EQ(testsupport::Get(port, "/held").status, 200); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside == 1; }));
  }
  std::thread queued([&] { EXPECT_EQ(testsupport::Get(port, "/queued").status, 200); });
  for (int i = 0; i < 6000 && pool->queued() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool->queued(), 1u);

  testsupport::Response refused = testsupport::Get(port, "/refused");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "service unavailable\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  held.join();
  queued.join();
  EXPECT_EQ(testsupport::Get(port, "/busy").status, 503);

  server.Shutdown(500ms);
  serving.join();
  std::lock_guard lock(seenMu);
  int servers = 0, handlers = 0;
  for (const http::Completed& c : seen) {
    if (c.status != 503) continue;
    if (c.byServer) {
      ++servers;
      EXPECT_TRUE(c.noWorker);
    } else {
      ++handlers;
      EXPECT_FALSE(c.noWorker);
    }
  }
  EXPECT_EQ(servers, 1);
  EXPECT_EQ(handlers, 1);
}

}  // namespace
