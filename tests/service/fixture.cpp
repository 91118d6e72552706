/*
 * Runs the service's routes behind an HTTP server on a loopback port the system picks, with Serve
 * on a thread of its own, until destruction shuts it down.
 */
#include "service/fixture.h"

#include <gtest/gtest.h>

namespace servicetest {

LiveService::LiveService(std::unique_ptr<storage::DB> store, bool mayBlock, bool triesInline,
                         const config::Settings& settings) {
  service_ = std::make_unique<server::Server>(std::move(store), settings);
  EXPECT_FALSE(service_->Routes());
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.ioThreads = 2;
  o.handlerMayBlock = mayBlock;
  o.handlerTriesInline = triesInline;
  server::Server* s = service_.get();
  o.handler = [s](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); };
  http_ = std::make_unique<http::Server>(std::move(o));
  platform::Error err = http_->Listen();
  EXPECT_FALSE(err) << err.message();
  // Port 0 was asked for, so the real number is known only after Listen.
  port_ = http_->Port();
  thread_ = std::thread([this] { (void)http_->Serve(); });
}

LiveService::~LiveService() {
  // Shutdown makes Serve return; the join would otherwise not end.
  http_->Shutdown(std::chrono::milliseconds(500));
  thread_.join();
}

}  // namespace servicetest
