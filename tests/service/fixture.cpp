/*
 * Runs the real service and HTTP server inside the test process, both sharing one worker pool,
 * with a background thread serving from construction until destruction.
 */
#include "service/fixture.h"

#include <gtest/gtest.h>

namespace servicetest {

LiveService::LiveService(std::unique_ptr<storage::DB> store, const config::Settings& settings, int workers) {
  auto pool = std::make_shared<platform::WorkerPool>(workers > 0 ? workers : platform::WorkerPool::kDefaultThreads,
                                                     platform::WorkerPool::kDefaultQueue);
  service_ = std::make_unique<server::Server>(std::move(store), settings, false, pool);
  EXPECT_FALSE(service_->Routes());
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.ioThreads = 2;
  o.workers = pool;
  server::Server* s = service_.get();
  o.asyncHandler = [s](http::ResponseWriter& w, http::Request& r) { return s->ServeHTTP(w, r); };
  http_ = std::make_unique<http::Server>(std::move(o));
  // Port 0 lets the system choose, so the port is known only after Listen, which must also precede
  // the serving thread.
  platform::Error err = http_->Listen();
  EXPECT_FALSE(err) << err.message();
  port_ = http_->Port();
  thread_ = std::thread([this] { (void)http_->Serve(); });
}

LiveService::~LiveService() {
  // Serve has to end before the join can return.
  http_->Shutdown(std::chrono::milliseconds(500));
  thread_.join();
}

}  // namespace servicetest
