#include "server/admin.h"

#include <system_error>

#include "args/text.h"
#include "config/env.h"
#include "http/server.h"
#include "platform/metrics.h"
#include "platform/version.h"

namespace server {

namespace {

platform::Error invalid(const char* name, const std::string& value, const std::string& why) {
  return platform::Error::New(std::string(name) + ": " + args::Quote(value) + ": " + why);
}

bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

// One line: a reason with line breaks would split the answer's meaning.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

void text(http::ResponseWriter& w, int code, std::string_view body) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(body);
  w.Write("\n");
}

}  // namespace

bool IsListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || !isPort(addr.substr(colon + 1))) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.empty()) return true;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']' && host.find(']') == host.size() - 1;
  return host.find_first_of(":[] ") == std::string_view::npos;
}

platform::Error ReadOpsSettings(OpsSettings* out) {
  *out = OpsSettings{};
  if (std::optional<std::string> v = config::Env("TARNWICK_ADMIN_ADDR"); v && !v->empty()) {
    if (!IsListenAddr(*v))
      return invalid("TARNWICK_ADMIN_ADDR", *v, "not a listen address (host:port, :port or [v6]:port)");
    out->adminAddr = *v;
  }
  std::optional<args::Duration> delay;
  if (platform::Error err = config::EnvDuration("TARNWICK_SHUTDOWN_DELAY", &delay)) return err;
  if (delay) out->shutdownDelay = *delay;
  if (std::optional<std::string> v = config::Env("TARNWICK_ACCESS_LOG"); v && !v->empty()) {
    if (*v == "1" || *v == "true") out->accessLog = true;
    else if (*v != "0" && *v != "false") return invalid("TARNWICK_ACCESS_LOG", *v, "not 1 or 0");
  }
  if (std::optional<std::string> v = config::Env("TARNWICK_LOG_FORMAT"); v && !v->empty()) {
    if (*v == "json") out->logFormat = platform::LogFormat::JSON;
    else if (*v != "text") return invalid("TARNWICK_LOG_FORMAT", *v, "not json or text");
  }
  struct {
    const char* name;
    std::chrono::milliseconds* limit;
  } limits[] = {{"TARNWICK_HEADER_TIMEOUT", &out->limits.header},
                {"TARNWICK_IDLE_TIMEOUT", &out->limits.idle},
                {"TARNWICK_WRITE_TIMEOUT", &out->limits.write}};
  for (const auto& l : limits) {
    std::optional<args::Duration> d;
    if (platform::Error err = config::EnvDuration(l.name, &d)) return err;
    if (d) *l.limit = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }
  return {};
}

Admin::Admin(Options options) : options_(std::move(options)) {
  platform::metrics::SetBuildInfo(std::string(platform::Version()), options_.storeKind);
  platform::metrics::AddCallback("tarnwick_access_log_dropped_total",
                                 "Access log lines dropped because the logger fell behind.",
                                 platform::metrics::Kind::Counter,
                                 [] { return static_cast<double>(platform::AccessLogDropped()); });
}

Admin::~Admin() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (prober_.joinable()) prober_.join();
}

void Admin::SetDraining() {
  std::lock_guard lock(mu_);
  draining_ = true;
}

void Admin::probeLoop() {
  static const platform::Error kNoStore = platform::Error::New("no store");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || requested_; });
    if (stop_) return;
    requested_ = false;
    running_ = true;
    lock.unlock();
    std::string value;
    platform::Error err = options_.store ? options_.store->Get("readyz-probe", {"tarnwick"}, &value) : kNoStore;
    if (err == storage::ErrNotFound) err = {};
    lock.lock();
    running_ = false;
    ++finished_;
    last_ = err;
    cv_.notify_all();
  }
}

platform::Error Admin::Ready() {
  const auto deadline = std::chrono::steady_clock::now() + options_.probeTimeout;
  std::unique_lock lock(mu_);
  if (draining_) return platform::Error::New("draining: the service is stopping");
  if (!prober_.joinable()) {
    try {
      prober_ = std::thread([this] { probeLoop(); });
    } catch (const std::system_error& e) {
      return platform::Error::New(std::string("cannot start the store probe: ") + e.what());
    }
  }
  // The next probe to finish: the one in flight, or the one asked for now.
  const uint64_t want = finished_ + 1;
  if (!running_ && !requested_) {
    requested_ = true;
    cv_.notify_all();
  }
  if (!cv_.wait_until(lock, deadline, [&] { return finished_ >= want || draining_; })) {
    return platform::Error::New("store probe did not answer within " +
                                std::to_string(options_.probeTimeout.count()) + "ms");
  }
  if (draining_) return platform::Error::New("draining: the service is stopping");
  if (last_) return platform::Error::New("store probe failed: " + oneLine(last_.message()));
  return {};
}

void Admin::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::NotFound(w, r);
    return;
  }
  if (r.path == "/livez") {
    text(w, 200, "ok");
  } else if (r.path == "/readyz") {
    if (platform::Error err = Ready()) text(w, 503, err.message());
    else text(w, 200, "ok");
  } else if (r.path == "/metrics") {
    w.header().Set("Content-Type", platform::metrics::kContentType);
    w.WriteHeader(200);
    w.Write(platform::metrics::Render());
  } else if (r.path == "/version") {
    std::string body = "{\"version\":\"";
    platform::AppendJSONEscaped(&body, platform::Version());
    body.append("\",\"store\":\"");
    platform::AppendJSONEscaped(&body, options_.storeKind);
    body.append("\"}\n");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  } else {
    http::NotFound(w, r);
  }
}

http::Listener AdminListener(Admin* admin, std::string addr) {
  http::Listener l;
  l.addr = std::move(addr);
  l.handler = admin->Handler();
  l.handlerMayBlock = true;
  return l;
}

}  // namespace server
