/*
 * Counts the service's events in per-thread shards and turns their sums into Prometheus text. A
 * recording call finds its thread's shard through local(), which takes one from the registry on
 * first use, and adds to plain words in it without a lock. Render folds the shards into Totals
 * under the registry's mutex, copies the labels and callbacks there, then lets go of the mutex
 * before Writer formats anything. Enumerator values and slot numbers index the same arrays on both
 * sides, so recording, folding and the name tables must agree on their order. SetRoutes has to run
 * before requests are counted, or their route numbers land under "not_found".
 */
#include "platform/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/thread_annotations.h"

namespace platform::metrics {

namespace {

// A slot per route, then one for "http" (the server's own answers) and the
// last one for "not_found".
constexpr int kRouteSlots = kMaxRoutes + 2;
// With kMaxRoutes at 8 the labelled routes use slots 0 to 7, this one is 8, and kRouteSlots - 1 is
// 9.
constexpr int kServerSlot = kMaxRoutes;

// A per-thread word: only the owning thread writes it, so an increment needs
// no locked instruction; relaxed atomics make the renderer's reads defined.
using Word = std::atomic<uint64_t>;
// The load and the store are separate steps, so a second writer would lose counts: both could read
// 5 and both store 6.
inline void bump(Word& w, uint64_t n = 1) { w.store(w.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
inline uint64_t read(const Word& w) { return w.load(std::memory_order_relaxed); }

// With 16 bounds there are 17 counters: index i below 16 holds durations up to kBuckets[i], and
// index 16 holds those above the last bound.
struct Hist {
  Word buckets[kBucketCount + 1]{};  // per bucket, not cumulative; the last is (10 s, +Inf)
  Word sumNanos{};
};

// One thread's counts. alignas keeps two shards off one cache line.
struct alignas(64) Shard {
  Word requests[kRouteSlots][kCodeSlots]{};
  Hist requestTime[kRouteSlots];
  Word store[kStoreOps][kStoreResults]{};
  Hist storeTime[kStoreOps];
  // Signed, because a connection opened on one thread and closed on another leaves -1 in the
  // closer's shard. A single shard's value means little; the sum over the shards is the number
  // open.
  std::atomic<int64_t> connections{0};  // opened minus closed on this thread
  Word accepted{};
  Word authorize[kAuthorizeResults]{};
  Word registrations[kRegistrationResults]{};
  Word timedOut[kTimeLimits]{};
  Word unavailable[kUnavailableCauses]{};
  Word reconnects{};
  // Set once in acquire, before the shard becomes the list's head, and not changed after that.
  Shard* next = nullptr;
  bool inUse = false;  // guarded by Registry::mu
};

// fn may be empty; Render then prints NaN for the metric.
struct Callback {
  std::string help;
  Kind kind;
  std::function<double()> fn;
};

// Guarded by mu: the list of shards (a thread takes one at its first
// record and hands it back at its exit, Render walks them), and what Render
// prints beside the counts. The counts themselves are atomics of each shard,
// recorded without a lock.
struct Registry {
  Mutex mu;
  Shard* shards GUARDED_BY(mu) = nullptr;  // never freed; reused by later threads
  std::string version GUARDED_BY(mu), store GUARDED_BY(mu);
  std::map<std::string, Callback> callbacks GUARDED_BY(mu);
  // The routes' labels (SetRoutes): written once before serving, read by
  // Render; the recording side reads only their count (routeCount).
  std::string routeLabels[kMaxRoutes] GUARDED_BY(mu);
};

// Kept outside Registry so that RequestDone can read it without the mutex. It is 0 until SetRoutes
// runs.
std::atomic<int> routeCount{0};

// Never destroyed: threads may still record while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Gives the calling thread a shard of its own: the first free one in the list, or a new one. A
// reused shard keeps its counts, since clearing them would make the rendered counters go
// backwards. The mutex also orders the handover: the old owner's relaxed writes come before its
// unlock in Holder, so the new owner's first load sees them and adds on top.
Shard* acquire() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  for (Shard* s = r.shards; s; s = s->next) {
    if (!s->inUse) {
      s->inUse = true;
      return s;
    }
  }
  // Reached when every shard in the list is in use. The new one is filled in and then made the
  // head, all under the mutex that Render also holds while it walks the list.
  Shard* s = new Shard;
  s->inUse = true;
  s->next = r.shards;
  r.shards = s;
  return s;
}

// Ties a shard to a thread's life: as a thread_local in local(), its destructor runs at the
// thread's exit.
struct Holder {
  Shard* shard = nullptr;
  ~Holder() {
    if (!shard) return;
    Registry& r = registry();
    MutexLock lock(r.mu);  // hands the counts over to the next taker
    shard->inUse = false;
  }
};

// The calling thread's shard. The mutex is taken just on the first call, inside acquire; later
// calls cost a test of the pointer. The reference is for this thread's use alone and must not be
// handed to another.
Shard& local() {
  thread_local Holder h;
  if (!h.shard) [[unlikely]]
    h.shard = acquire();
  return *h.shard;
}

// The added half rounds to the nearest nanosecond. Without it a product that comes out a hair
// under 250000 would be cut to 249999, and a duration of exactly 250 µs would fall in the next
// bucket.
constexpr uint64_t boundNanos(double seconds) { return static_cast<uint64_t>(seconds * 1e9 + 0.5); }
// Worked out at compile time, so observe compares integers and does no floating-point work.
constexpr auto kBoundNanos = [] {
  std::array<uint64_t, kBucketCount> b{};
  for (int i = 0; i < kBucketCount; ++i) b[i] = boundNanos(kBuckets[i]);
  return b;
}();

void observe(Hist& h, std::chrono::nanoseconds took) {
  // A negative duration is counted as zero; cast to unsigned as it is, it would become a huge
  // value and spoil the sum.
  uint64_t ns = took.count() > 0 ? static_cast<uint64_t>(took.count()) : 0;
  int i = 0;
  while (i < kBucketCount && ns > kBoundNanos[i]) ++i;
  bump(h.buckets[i]);
  bump(h.sumNanos, ns);
}

// Index of the code in kCodes, or the last slot for a code not listed: 404 gives 3, 302 gives 10.
int codeSlot(int code) {
  for (int i = 0; i < kCodeSlots - 1; ++i)
    if (kCodes[i] == code) return i;
  return kCodeSlots - 1;
}

// The reverse of codeSlot, for the label: slot 3 gives "404", slot 10 gives "other".
std::string codeName(int slot) { return slot == kCodeSlots - 1 ? "other" : std::to_string(kCodes[slot]); }

// The folded counts of every shard.
struct Totals {
  uint64_t requests[kRouteSlots][kCodeSlots]{};
  uint64_t requestTime[kRouteSlots][kBucketCount + 2]{};  // buckets, then the sum in ns
  uint64_t store[kStoreOps][kStoreResults]{};
  uint64_t storeTime[kStoreOps][kBucketCount + 2]{};
  int64_t connections = 0;
  uint64_t accepted = 0;
  uint64_t authorize[kAuthorizeResults]{};
  uint64_t registrations[kRegistrationResults]{};
  uint64_t timedOut[kTimeLimits]{};
  uint64_t unavailable[kUnavailableCauses]{};
  uint64_t reconnects = 0;
};

// Adds to out rather than setting it, so the caller starts from zeros. out must have kBucketCount
// + 2 entries: 0 to 16 for the buckets and 17 for the sum.
void foldHist(const Hist& h, uint64_t* out) {
  for (int i = 0; i <= kBucketCount; ++i) out[i] += read(h.buckets[i]);
  out[kBucketCount + 1] += read(h.sumNanos);
}

// Builds the exposition text in order. Call family once for a metric and then its samples, since
// the format wants a metric's lines together under its HELP and TYPE.
class Writer {
 public:
  void family(std::string_view name, std::string_view help, std::string_view type) {
    out_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // labels: alternating names and values.
  void sample(std::string_view name, std::initializer_list<std::string_view> labels, double v) {
    out_.append(name);
    if (labels.size() > 0) {
      out_.push_back('{');
      bool first = true;
      // The loop steps by two and stops on equality with end, so labels must hold an even number
      // of entries. {"op", "get", "result", "ok"} comes out as {op="get",result="ok"}.
      for (auto it = labels.begin(); it != labels.end(); it += 2) {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(*it).append("=\"").append(EscapeLabel(*(it + 1))).append("\"");
      }
      out_.push_back('}');
    }
    out_.push_back(' ');
    out_.append(FormatValue(v));
    out_.push_back('\n');
  }
  // h is laid out as foldHist leaves it. The per-bucket counts become running totals here: 2, 1, 0
  // is printed as 2, 3, 3.
  void histogram(std::string_view name, std::string_view label, std::string_view value, const uint64_t* h) {
    std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (int i = 0; i <= kBucketCount; ++i) {
      cumulative += h[i];
      std::string le = i < kBucketCount ? FormatValue(kBuckets[i]) : "+Inf";
      sample(bucket, {label, value, "le", le}, static_cast<double>(cumulative));
    }
    sample(std::string(name) + "_sum", {label, value}, static_cast<double>(h[kBucketCount + 1]) / 1e9);
    // The count is the final running total, not a counter of its own, so it equals the +Inf bucket
    // even when threads record during the fold.
    sample(std::string(name) + "_count", {label, value}, static_cast<double>(cumulative));
  }
  // Moves the text out, so it is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads until end of file instead of asking for the size, which /proc files report as 0. Any
// failed read, an interrupted one included, gives false, and out may then hold part of the file.
bool readFile(const char* path, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The process_* set, from /proc. A value that cannot be read is left out.
void writeProcess(Writer& w) {
  // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
  // turn them into seconds and bytes.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::string stat;
  if (readFile("/proc/self/stat", &stat)) {
    // The fields after the command name, which is in parentheses and may
    // itself hold spaces and parentheses: the first is field 3 (state).
    size_t close = stat.rfind(')');
    // Views into stat, so stat must stay unchanged while field is in use; /proc/stat is read into
    // a string of its own below.
    std::vector<std::string_view> f;
    if (close != std::string::npos) {
      std::string_view rest(stat);
      rest.remove_prefix(close + 1);
      while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \n");
        f.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
    }
    // f[0] is field 3, so field 14 is f[11]. A missing or non-numeric field gives NaN, which the
    // callers test before printing.
    auto field = [&f](size_t n) -> double {  // n: the field's number in proc(5)
      if (n < 3 || n - 3 >= f.size()) return std::nan("");
      double v = 0;
      auto sv = f[n - 3];
      auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
      return ec == std::errc() ? v : std::nan("");
    };
    // User plus system time: 250 and 50 ticks at 100 a second make 3 s. NaN carries through the
    // sum, so one test covers both fields.
    double cpu = (field(14) + field(15)) / ticks;
    if (!std::isnan(cpu)) {
      w.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
      w.sample("process_cpu_seconds_total", {}, cpu);
    }
    double vsize = field(23), rss = field(24) * page;
    if (!std::isnan(vsize)) {
      w.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
      w.sample("process_virtual_memory_bytes", {}, vsize);
    }
    if (!std::isnan(rss)) {
      w.family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
      w.sample("process_resident_memory_bytes", {}, rss);
    }
    std::string sys;
    double start = field(22);
    // Field 22 counts ticks since boot, so the boot time from /proc/stat has to be added to get a
    // time since the epoch.
    if (!std::isnan(start) && readFile("/proc/stat", &sys)) {
      // The newline in the pattern makes it match at the start of a line. It is 7 characters long,
      // which is what the + 7 below skips to reach the number.
      size_t at = sys.find("\nbtime ");
      if (at != std::string::npos) {
        double boot = std::strtod(sys.c_str() + at + 7, nullptr);
        w.family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
        w.sample("process_start_time_seconds", {}, boot + start / ticks);
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    // Names that begin with a dot are "." and ".."; the rest are one entry per descriptor.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    w.family("process_open_fds", "Number of open file descriptors.", "gauge");
    w.sample("process_open_fds", {}, n - 1);  // less the one reading the folder
  }
  rlimit rl{};
  // The soft limit, the one that open() runs into; no limit is printed as +Inf.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    w.family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    w.sample("process_max_fds", {}, rl.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(rl.rlim_cur));
  }
}

}  // namespace

void SetRoutes(std::span<const std::string_view> labels) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  // Labels past kMaxRoutes are dropped, and requests with those route numbers are counted under
  // "not_found".
  const size_t n = std::min(labels.size(), static_cast<size_t>(kMaxRoutes));
  for (size_t i = 0; i < n; ++i) r.routeLabels[i] = std::string(labels[i]);
  routeCount.store(static_cast<int>(n), std::memory_order_release);
}

// The last case breaks to the return after the switch, so a value outside the enum also gets a
// name.
std::string_view StoreOpName(StoreOp op) {
  switch (op) {
    case StoreOp::Get: return "get";
    case StoreOp::Set: return "set";
    case StoreOp::Create: return "create";
    case StoreOp::List: break;
  }
  return "list";
}

std::string_view StoreResultName(StoreResult r) {
  switch (r) {
    case StoreResult::Ok: return "ok";
    case StoreResult::NotFound: return "not_found";
    case StoreResult::Error: break;
  }
  return "error";
}

void RequestDone(int route, int code, std::chrono::nanoseconds took) {
  Shard& s = local();
  // With three routes set, route 2 keeps slot 2, while 3 and -1 both go to slot 9. The range test
  // also keeps the index within the shard's arrays.
  const int r = route == kServerRoute                                        ? kServerSlot
                : route >= 0 && route < routeCount.load(std::memory_order_relaxed) ? route
                                                                                   : kRouteSlots - 1;
  bump(s.requests[r][codeSlot(code)]);
  observe(s.requestTime[r], took);
}

// The enumerators' values are the array indexes, so a new StoreOp or StoreResult needs kStoreOps
// or kStoreResults raised with it.
void StoreDone(StoreOp op, StoreResult result, std::chrono::nanoseconds took) {
  Shard& s = local();
  const int o = static_cast<int>(op);
  bump(s.store[o][static_cast<int>(result)]);
  observe(s.storeTime[o], took);
}

void ConnectionOpened() {
  Shard& s = local();
  s.connections.store(s.connections.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  bump(s.accepted);
}

void AuthorizeDone(AuthorizeResult r) { bump(local().authorize[static_cast<int>(r)]); }
void RegistrationDone(RegistrationResult r) { bump(local().registrations[static_cast<int>(r)]); }
void ClosedByTimeLimit(TimeLimit limit) { bump(local().timedOut[static_cast<int>(limit)]); }
void UnavailableAnswered(Unavailable cause) { bump(local().unavailable[static_cast<int>(cause)]); }
void StoreReconnected() { bump(local().reconnects); }

// May take this thread's word below zero; see Shard::connections.
void ConnectionClosed() {
  auto& c = local().connections;
  c.store(c.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void SetBuildInfo(std::string version, std::string store) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.version = std::move(version);
  r.store = std::move(store);
}

// fn is kept and called later, on whichever thread calls Render and without the registry's mutex,
// so what it captures must outlive its last call.
void AddCallback(std::string name, std::string help, Kind kind, std::function<double()> fn) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.callbacks[std::move(name)] = Callback{std::move(help), kind, std::move(fn)};
}

// The mutex is held for the fold and the copies alone. Callbacks run after it is released, so a
// callback may record a metric or call AddCallback without deadlock, and slow formatting does not
// hold up a thread that needs its first shard.
std::string Render() {
  Registry& r = registry();
  Totals t;
  std::string version, store;
  std::map<std::string, Callback> callbacks;
  struct RouteSlot {
    int slot;
    std::string label;
  };
  std::vector<RouteSlot> slots;  // the labelled routes, then not_found
  {
    MutexLock lock(r.mu);
    // Owners go on recording during the walk. Each word is read whole, but the words are not of
    // one instant: a request may already be in requests and not yet in requestTime.
    for (const Shard* s = r.shards; s; s = s->next) {
      for (int i = 0; i < kRouteSlots; ++i) {
        for (int c = 0; c < kCodeSlots; ++c) t.requests[i][c] += read(s->requests[i][c]);
        foldHist(s->requestTime[i], t.requestTime[i]);
      }
      for (int o = 0; o < kStoreOps; ++o) {
        for (int k = 0; k < kStoreResults; ++k) t.store[o][k] += read(s->store[o][k]);
        foldHist(s->storeTime[o], t.storeTime[o]);
      }
      t.connections += s->connections.load(std::memory_order_relaxed);
      t.accepted += read(s->accepted);
      for (int i = 0; i < kAuthorizeResults; ++i) t.authorize[i] += read(s->authorize[i]);
      for (int i = 0; i < kRegistrationResults; ++i) t.registrations[i] += read(s->registrations[i]);
      for (int i = 0; i < kTimeLimits; ++i) t.timedOut[i] += read(s->timedOut[i]);
      for (int i = 0; i < kUnavailableCauses; ++i) t.unavailable[i] += read(s->unavailable[i]);
      t.reconnects += read(s->reconnects);
    }
    version = r.version;
    store = r.store;
    callbacks = r.callbacks;
    // Relaxed is enough here: SetRoutes stores the count under the same mutex, so the labels below
    // it are in place.
    const int n = routeCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) slots.push_back({i, r.routeLabels[i]});
    slots.push_back({kServerSlot, "http"});
    slots.push_back({kRouteSlots - 1, "not_found"});
  }

  Writer w;
  w.family("tarnwick_build_info", "The running build: its version and the store kind it serves.", "gauge");
  w.sample("tarnwick_build_info", {"version", version, "store", store}, 1);

  w.family("tarnwick_http_requests_total", "HTTP requests answered, by route and status code.", "counter");
  for (const RouteSlot& rs : slots) {
    for (int c = 0; c < kCodeSlots; ++c) {
      // Pairs that have not occurred are left out, which spares up to 110 mostly empty series (10
      // slots by 11 codes). The fixed sets further down are printed even at zero.
      if (t.requests[rs.slot][c] == 0) continue;
      w.sample("tarnwick_http_requests_total", {"route", rs.label, "code", codeName(c)},
               static_cast<double>(t.requests[rs.slot][c]));
    }
  }
  w.family("tarnwick_http_request_duration_seconds", "Time from a request's arrival to its answer, by route.",
           "histogram");
  for (const RouteSlot& rs : slots)
    w.histogram("tarnwick_http_request_duration_seconds", "route", rs.label, t.requestTime[rs.slot]);
  w.family("tarnwick_http_connections_open", "Connections of the service port open now.", "gauge");
  w.sample("tarnwick_http_connections_open", {}, static_cast<double>(t.connections));
  w.family("tarnwick_http_connections_accepted_total", "Connections of the service port accepted.", "counter");
  w.sample("tarnwick_http_connections_accepted_total", {}, static_cast<double>(t.accepted));

  // Indexed by the enumerator's value, as are the other name tables below: the order must follow
  // the enum in the header, or counts appear under the wrong label.
  static constexpr std::string_view kAuthorizeNames[] = {"granted", "no_user", "unknown_user", "no_oauth",
                                                         "internal_error"};
  static constexpr std::string_view kLimitNames[] = {"header", "idle", "write"};
  w.family("tarnwick_http_connections_timed_out_total",
           "Connections of the service port closed by a time limit, by limit.", "counter");
  for (int i = 0; i < kTimeLimits; ++i)
    w.sample("tarnwick_http_connections_timed_out_total", {"limit", kLimitNames[i]},
             static_cast<double>(t.timedOut[i]));
  static constexpr std::string_view kCauseNames[] = {"queue_full", "body_budget", "not_ready"};
  w.family("tarnwick_http_unavailable_total", "503 answers, by cause.", "counter");
  for (int i = 0; i < kUnavailableCauses; ++i)
    w.sample("tarnwick_http_unavailable_total", {"cause", kCauseNames[i]}, static_cast<double>(t.unavailable[i]));

  w.family("tarnwick_authorize_total", "Authorizations answered, by how they ended.", "counter");
  for (int i = 0; i < kAuthorizeResults; ++i)
    w.sample("tarnwick_authorize_total", {"result", kAuthorizeNames[i]}, static_cast<double>(t.authorize[i]));
  static constexpr std::string_view kRegistrationNames[] = {"created", "exists", "error", "invalid"};
  w.family("tarnwick_registrations_total", "Registrations answered, by how they ended.", "counter");
  for (int i = 0; i < kRegistrationResults; ++i)
    w.sample("tarnwick_registrations_total", {"result", kRegistrationNames[i]},
             static_cast<double>(t.registrations[i]));

  w.family("tarnwick_store_operations_total", "Store calls returned, by operation and result.", "counter");
  for (int o = 0; o < kStoreOps; ++o)
    for (int k = 0; k < kStoreResults; ++k)
      w.sample("tarnwick_store_operations_total",
               {"op", StoreOpName(static_cast<StoreOp>(o)), "result", StoreResultName(static_cast<StoreResult>(k))},
               static_cast<double>(t.store[o][k]));
  w.family("tarnwick_store_reconnects_total",
           "New connections a network store made after an earlier one was lost or dropped.", "counter");
  w.sample("tarnwick_store_reconnects_total", {}, static_cast<double>(t.reconnects));
  w.family("tarnwick_store_operation_duration_seconds", "Time a store call took, by operation.", "histogram");
  for (int o = 0; o < kStoreOps; ++o)
    w.histogram("tarnwick_store_operation_duration_seconds", "op", StoreOpName(static_cast<StoreOp>(o)),
                t.storeTime[o]);

  // The map keeps the metrics in name order. An empty fn is tested for because calling it would
  // throw, and an exception from a callback leaves Render without any text.
  for (const auto& [name, cb] : callbacks) {
    w.family(name, cb.help, cb.kind == Kind::Counter ? "counter" : "gauge");
    w.sample(name, {}, cb.fn ? cb.fn() : std::nan(""));
  }
  writeProcess(w);
  return w.take();
}

// One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b, and a
// single backslash becomes two.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out.append("\\\\");
    else if (c == '"') out.append("\\\"");
    else if (c == '\n') out.append("\\n");
    else out.push_back(c);
  }
  return out;
}

// Quotes stay as they are, since a HELP text is not enclosed in them.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out.append("\\\\");
    else if (c == '\n') out.append("\\n");
    else out.push_back(c);
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 2^53 a double holds whole numbers exactly and the cast to long long cannot overflow, so
  // counts print in full, without an exponent. Larger values take the general form below.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return std::string(buf, static_cast<size_t>(n));
  }
  char buf[64];
  // Gives the shortest text that reads back as the same double, such as 0.25, whatever the locale;
  // snprintf could write a decimal comma.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, end);
}

}  // namespace platform::metrics
