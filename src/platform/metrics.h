// The service's metrics, and their Prometheus text exposition (format
// 0.0.4).
//
// Every label set is fixed before serving: the routes (set at start), the
// status codes (anything else is counted as "other"), the store operations
// and their results, so the set of series never grows with traffic.
//
// Recording is made for the request path: each thread that records owns a
// shard of plain per-thread words (relaxed atomics written only by their
// owner, so an increment is a load and a store, no locked instruction), on a
// cache line of its own. No call on the recording side takes a lock after the
// thread's first one, which registers its shard under a mutex. Render folds
// the shards under that mutex. A thread that ends hands its shard back and
// the next new thread takes it over with its counts, so the number of shards
// is bounded by the most threads that recorded at once, and no count is lost.
//
// Gauges whose value lives elsewhere (pool sizes, queue lengths) are read by
// callback at Render time; such callbacks must be cheap and safe to call from
// the thread that renders.
//
// Concurrency: every function is safe from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace platform::metrics {

// The routes' labels of the HTTP metrics, by route number, set once at
// start (SetRoutes) before any request is counted; at most kMaxRoutes. A
// request the HTTP server answered itself (kServerRoute: 400, 413, 431, a
// full worker queue's 503) is counted under "http"; one of no route (number
// -1: the router chose none) under "not_found", as is a number that has no
// label.
inline constexpr int kMaxRoutes = 8;
inline constexpr int kServerRoute = -2;
void SetRoutes(std::span<const std::string_view> labels);

// The status codes counted under their own label; every other one is "other".
inline constexpr int kCodes[] = {200, 400, 403, 404, 405, 409, 413, 431, 500, 503};
inline constexpr int kCodeSlots = static_cast<int>(std::size(kCodes)) + 1;

enum class StoreOp : uint8_t { Get, Set, Create, List };
inline constexpr int kStoreOps = 4;
std::string_view StoreOpName(StoreOp op);  // "get", "set", "create", "list"

enum class StoreResult : uint8_t { Ok, NotFound, Error };
inline constexpr int kStoreResults = 3;
std::string_view StoreResultName(StoreResult r);  // "ok", "not_found", "error"

// How an authorization and a registration ended (their answers: 200, 403
// "no user", "unknown user", "no oauth for user", 500; 200, 409, 500, and
// 400 for a name that cannot be authorized as itself).
enum class AuthorizeResult : uint8_t { Granted, NoUser, UnknownUser, NoOAuth, InternalError };
inline constexpr int kAuthorizeResults = 5;
enum class RegistrationResult : uint8_t { Created, Exists, Error, Invalid };
inline constexpr int kRegistrationResults = 4;
void AuthorizeDone(AuthorizeResult r);
void RegistrationDone(RegistrationResult r);

// A connection of the service port closed by one of its time limits
// (header, idle, write).
enum class TimeLimit : uint8_t { Header, Idle, Write };
inline constexpr int kTimeLimits = 3;
void ClosedByTimeLimit(TimeLimit limit);

// A 503 answer, by its cause: the worker pool took no more handlers (its
// queue full, or no worker could start), a body would have passed the body
// budget, or readiness was refused (draining, or the store's probe failed).
enum class Unavailable : uint8_t { QueueFull, BodyBudget, NotReady };
inline constexpr int kUnavailableCauses = 3;
void UnavailableAnswered(Unavailable cause);

// A network store made a new connection after an earlier one was lost or
// dropped (its calls go on over it).
void StoreReconnected();

// The upper bounds of the duration histograms' buckets, in seconds (the
// +Inf bucket comes after them).
inline constexpr double kBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                      0.05,   0.1,     0.25,   0.5,   1,      2.5,    5,     10};
inline constexpr int kBucketCount = static_cast<int>(std::size(kBuckets));

// One request answered: its route's number, status code and how long it
// took.
void RequestDone(int route, int code, std::chrono::nanoseconds took);
// One store call returned.
void StoreDone(StoreOp op, StoreResult result, std::chrono::nanoseconds took);
// A connection of the service port was accepted / has been closed. The two
// may come from different threads. Accepted connections are also counted
// for good (tarnwick_http_connections_accepted_total).
void ConnectionOpened();
void ConnectionClosed();

// The tarnwick_build_info series' labels. Set once at start.
void SetBuildInfo(std::string version, std::string store);

// A gauge or counter read by calling fn at every Render. name must be a
// valid metric name, and must not repeat one already added or built in;
// adding the same name again replaces the callback.
enum class Kind : uint8_t { Gauge, Counter };
void AddCallback(std::string name, std::string help, Kind kind, std::function<double()> fn);

// The exposition of every metric: the service's own, the callbacks, and the
// process_* set read from /proc/self.
std::string Render();

// The content type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Text exposition helpers, exposed for their tests.
// A label value with \, " and newline escaped.
std::string EscapeLabel(std::string_view v);
// A HELP text with \ and newline escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace platform::metrics
