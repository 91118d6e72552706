// The metrics: what the hot path records shows up, exactly, in an
// exposition that Prometheus's own parser reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "admin/helpers.h"
#include "platform/metrics.h"
#include "server/server.h"
#include "storage/map/map.h"
#include "storage/metered.h"

namespace {

using namespace std::chrono_literals;
namespace m = platform::metrics;
using server::kAuthorize;
using server::kRegister;
using server::kSubmit;

// The service's route labels, as the service sets them at start.
void setRoutes() {
  const auto labels = server::Server::RouteLabels();
  m::SetRoutes(labels);
}

// Renders in this process and passes the text through the outside parser, so a malformed
// exposition fails the test here and not as an odd value later. The result maps a series to its
// value; the key is the name plus its labels in braces, with empty braces for a series without
// labels.
std::map<std::string, double> scrape() {
  admintest::Checked c = admintest::Check("metrics", m::Render());
  EXPECT_TRUE(c.ok) << (c.lines.empty() ? "" : c.lines.back());
  return admintest::Samples(c);
}


// A store whose every call fails, for the error result.
class FailingDB : public storage::DB {
 public:
  // Close succeeds; the data calls below are the ones that return err.
  storage::Error Close() override { return {}; }
  storage::Error Get(std::string_view, storage::Parts, std::string*) override { return err; }
  storage::Error List(storage::Parts, storage::Parts, std::vector<std::string>*) override { return err; }
  storage::Error Set(std::string_view, storage::Value, storage::Parts) override { return err; }
  storage::Error Create(std::string_view, std::string_view, storage::Parts) override { return err; }
  // A plain error, distinct from ErrNotFound and ErrExists, which Metered counts under other
  // results.
  platform::Error err = platform::Error::New("connection refused");
};

TEST(Metrics, ExpositionParsesAndCountsMove) {
  REQUIRE_PROMETHEUS_PARSER();
  // A label value that needs every escape of the format.
  m::SetBuildInfo("1.2.3+\"quoted\"\\path\nline", "redis");
  m::AddCallback("tarnwick_http_worker_queue_length", "Requests waiting for a worker.", m::Kind::Gauge,
                 [] { return 7.0; });
  setRoutes();
  auto before = scrape();

  for (int i = 0; i < 3; ++i) m::RequestDone(kAuthorize, 200, 3ms);
  m::RequestDone(kAuthorize, 403, 40us);
  m::RequestDone(-1, 404, 20s);               // past the last bound: +Inf only
  m::RequestDone(kSubmit, 418, 1ms);          // not a listed code
  for (int i = 0; i < 3; ++i) m::ConnectionOpened();
  std::thread([] { m::ConnectionClosed(), m::ConnectionClosed(); }).join();  // closed elsewhere

  storage::Metered store(storage::map::NewMap());
  std::string v;
  std::vector<std::string> keys;
  EXPECT_EQ(store.Get("k", {"ns"}, &v), storage::ErrNotFound);
  EXPECT_FALSE(store.Set("k", storage::Value("v"), {"ns"}));
  EXPECT_FALSE(store.Create("c", "v", {"ns"}));
  EXPECT_EQ(store.Create("c", "v", {"ns"}), storage::ErrExists);  // the store answered: ok
  EXPECT_FALSE(store.Get("k", {"ns"}, &v));
  EXPECT_FALSE(store.List({"ns"}, {}, &keys));
  EXPECT_EQ(keys.size(), 2u);
  storage::Metered failing(std::make_unique<FailingDB>());
  EXPECT_TRUE(failing.Get("k", {}, &v));
  EXPECT_TRUE(failing.Set("k", std::nullopt, {}));

  auto after = scrape();
  const std::string req = "tarnwick_http_requests_total";
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"200\",route=\"authorize\"}"), 3);
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"403\",route=\"authorize\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"404\",route=\"not_found\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"other\",route=\"submit\"}"), 1);

  const std::string h = "tarnwick_http_request_duration_seconds";
  EXPECT_EQ(admintest::Delta(before, after, h + "_bucket{le=\"0.0001\",route=\"authorize\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, h + "_bucket{le=\"0.0025\",route=\"authorize\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, h + "_bucket{le=\"0.005\",route=\"authorize\"}"), 4);
  EXPECT_EQ(admintest::Delta(before, after, h + "_bucket{le=\"+Inf\",route=\"authorize\"}"), 4);
  EXPECT_EQ(admintest::Delta(before, after, h + "_count{route=\"authorize\"}"), 4);
  EXPECT_NEAR(admintest::Delta(before, after, h + "_sum{route=\"authorize\"}"), 0.00904, 1e-9);
  EXPECT_EQ(admintest::Delta(before, after, h + "_bucket{le=\"10\",route=\"not_found\"}"), 0);
  EXPECT_EQ(admintest::Delta(before, after, h + "_bucket{le=\"+Inf\",route=\"not_found\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_http_connections_open{}"), 1);

  const std::string ops = "tarnwick_store_operations_total";
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"get\",result=\"not_found\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"get\",result=\"ok\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"get\",result=\"error\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"set\",result=\"ok\"}"), 1);  // Create's own Set is not counted
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"set\",result=\"error\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"create\",result=\"ok\"}"), 2);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"list\",result=\"ok\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_store_operation_duration_seconds_count{op=\"get\"}"), 3);

  EXPECT_EQ(after["tarnwick_build_info{store=\"redis\",version=\"1.2.3+\\\"quoted\\\"\\\\path\\nline\"}"], 1);
  EXPECT_EQ(after["tarnwick_http_worker_queue_length{}"], 7);

  EXPECT_GT(after["process_resident_memory_bytes{}"], 1 << 20);
  EXPECT_GE(after["process_open_fds{}"], 3);
  EXPECT_GE(after["process_cpu_seconds_total{}"], 0);
  double start = after["process_start_time_seconds{}"];
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

// A store whose asynchronous Get keeps its done, for the test to call
// later from another thread (as a network kind's own thread does).
class LaterDB : public FailingDB {
 public:
  void GetAsync(std::string_view, storage::Parts, std::string*, Done done) override { kept.push_back(std::move(done)); }
  std::vector<Done> kept;
};

// The asynchronous forms count each call once, with its result, and hand
// the caller that result exactly once: where the call completes inside the
// wrapped store (the map) and where it completes later on another thread,
// also from a copy of the completion, and for more calls in flight than a
// thread keeps spare blocks for.
TEST(Metrics, AsyncCallsCountOnceWhereverTheyComplete) {
  REQUIRE_PROMETHEUS_PARSER();
  auto before = scrape();
  storage::Metered store(storage::map::NewMap());
  std::string v;
  std::vector<std::string> keys;
  std::vector<storage::Error> got;
  auto keep = [&got](storage::Error e) { got.push_back(std::move(e)); };
  store.GetAsync("k", {"ns"}, &v, keep);
  store.SetAsync("k", storage::Value("v"), {"ns"}, keep);
  store.GetAsync("k", {"ns"}, &v, keep);
  store.CreateAsync("c", "v", {"ns"}, keep);
  store.CreateAsync("c", "v", {"ns"}, keep);
  store.ListAsync({"ns"}, {}, &keys, keep);
  const std::vector<storage::Error> want = {storage::ErrNotFound, {}, {}, {}, storage::ErrExists, {}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(keys.size(), 2u);

  constexpr int kLater = 200;
  storage::Metered later(std::make_unique<LaterDB>());
  auto& inner = static_cast<LaterDB&>(later.inner());
  std::atomic<int> calls{0};
  for (int i = 0; i < kLater; ++i) later.GetAsync("k", {}, &v, [&calls](storage::Error e) {
    EXPECT_EQ(e, storage::ErrNotFound);
    ++calls;
  });
  ASSERT_EQ(inner.kept.size(), size_t{kLater});
  EXPECT_EQ(calls, 0);
  std::thread([&inner] {
    for (auto& done : inner.kept) {
      storage::DB::Done copy = done;  // a copy completes; the kept one goes uncalled
      copy(storage::ErrNotFound);
    }
    inner.kept.clear();
  }).join();
  EXPECT_EQ(calls, kLater);

  auto after = scrape();
  const std::string ops = "tarnwick_store_operations_total";
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"get\",result=\"not_found\"}"), 1 + kLater);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"get\",result=\"ok\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"set\",result=\"ok\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"create\",result=\"ok\"}"), 2);
  EXPECT_EQ(admintest::Delta(before, after, ops + "{op=\"list\",result=\"ok\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_store_operation_duration_seconds_count{op=\"get\"}"), 2 + kLater);
}

// Per-thread shards fold to exact totals, also across threads that have
// ended (their shards are taken over, not lost), while a scrape runs.
TEST(Metrics, CountsFromManyThreadsAreExact) {
  REQUIRE_PROMETHEUS_PARSER();
  setRoutes();
  auto before = scrape();
  std::atomic<bool> done{false};
  std::thread scraper([&done] {
    while (!done) m::Render();
  });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
      ts.emplace_back([] {
        for (int i = 0; i < 10000; ++i) m::RequestDone(kRegister, 200, 50us);
        m::ConnectionOpened();
      });
    for (auto& t : ts) t.join();
  }
  done = true;
  scraper.join();
  auto after = scrape();
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_http_requests_total{code=\"200\",route=\"register\"}"), 480000);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_http_request_duration_seconds_bucket{le=\"0.0001\",route=\"register\"}"),
            480000);
  EXPECT_EQ(admintest::Delta(before, after, "tarnwick_http_connections_open{}"), 48);
}

// Requests are counted under the label of their route's number; one the
// server answered itself under http; one of no route, or of a number
// without a label, under not_found.
TEST(Metrics, RouteLabels) {
  REQUIRE_PROMETHEUS_PARSER();
  setRoutes();
  auto before = scrape();
  m::RequestDone(kRegister, 200, 1ms);
  m::RequestDone(-1, 200, 1ms);
  m::RequestDone(server::kRouteCount, 200, 1ms);  // no label
  m::RequestDone(m::kMaxRoutes + 5, 200, 1ms);
  m::RequestDone(m::kServerRoute, 431, 1ms);
  auto after = scrape();
  const std::string req = "tarnwick_http_requests_total";
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"200\",route=\"register\"}"), 1);
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"200\",route=\"not_found\"}"), 3);
  EXPECT_EQ(admintest::Delta(before, after, req + "{code=\"431\",route=\"http\"}"), 1);
}

// Sample values are written in short form: whole numbers without a fraction, 0.00025 without an
// exponent, and infinities and NaN in the spelling of the exposition format.
TEST(Metrics, SampleValues) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},       {42, "42"},     {-3, "-3"},        {0.00025, "0.00025"},
               {1.5, "1.5"},   {1e300, "1e+300"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(m::FormatValue(c.v), c.text);
}

}  // namespace
