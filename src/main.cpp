// The process entry: read the settings, make the service and its store,
// register the routes, log the listen address and serve HTTP.
//
// A failure while starting (a store that cannot be made, an address that
// cannot be bound) writes the error's text to standard error and exits with
// status 2. SIGINT and SIGTERM stop the service in order: it stops
// accepting, lets requests in flight finish (at most 5 seconds, cut short by
// a further signal), closes the store (which writes the snapshot of the
// cache kind and releases the locks of the embedded kinds; at most 5 more
// seconds), logs one line and exits with status 0, or 1 when closing the
// store failed (the error is in that line). Closing may take as long as it
// makes progress (the cache kind's snapshot of a large table on a slow
// disk); a store whose Close shows none for 5 seconds no longer answers and
// is left, with exit status 1, as is a Close cut short by a further signal.
// The store is never closed while a request is inside it: one still there 5
// seconds after the last connection closed leaves it unclosed, with exit
// status 1.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/server.h"
#include "http/tls.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/thread_annotations.h"
#include "server/admin.h"
#include "server/server.h"

namespace {

[[noreturn]] void fatal(const platform::Error& err) {
  platform::LogFatal(err.message());
  std::fflush(stderr);
  std::_Exit(2);
}

// Many idle keep-alive connections are normal for this service: take the
// whole open-file allowance the system grants.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  if (rl.rlim_cur < 10000)
    platform::Log("open-file limit is " + std::to_string(rl.rlim_cur) + "; fewer than 10000 connections can be held");
}

// The stop signals' thread and what it stops: the HTTP server and the
// management handler, once they serve (null before). mu guards all of it:
// the main thread sets it as the service starts and stops, and the signal
// thread reads it at each signal.
struct Stopper {
  platform::Mutex mu;
  http::Server* server GUARDED_BY(mu) = nullptr;
  server::Admin* admin GUARDED_BY(mu) = nullptr;
  bool closing GUARDED_BY(mu) = false;  // the store is being closed
  // The TLS pairs a reload reads again, by the port they serve.
  std::vector<std::pair<std::string, std::shared_ptr<http::Tls>>> tls GUARDED_BY(mu);
};

// What SIGHUP does (below): each TLS pair is read again from its files, in
// one log line. A pair that fails keeps the one in use, and the line says
// why; connections already open keep theirs either way.
void reload(Stopper* stop) {
  std::vector<std::pair<std::string, std::shared_ptr<http::Tls>>> pairs;
  {
    platform::MutexLock lock(stop->mu);
    pairs = stop->tls;
  }
  if (pairs.empty()) {
    platform::Log("reload (SIGHUP): nothing to reload, still serving");
    return;
  }
  std::string line = "reload (SIGHUP):";
  for (const auto& [port, tls] : pairs) {
    if (&port != &pairs.front().first) line += ";";
    if (platform::Error err = tls->Reload())
      line += " the " + port + " keeps the TLS pair in use: " + err.message();
    else
      line += " the " + port + " serves new connections with " + tls->files().cert + " and " + tls->files().key;
  }
  platform::Log(line);
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (sigwait);
// they are blocked before any other thread exists so that every thread
// inherits the mask. A peer that closes early must not kill the process.
//
// SIGHUP is the reload (as for nginx; the unit's ExecReload= sends it): it
// never ends the process, so a service started from a terminal that is
// closed goes on serving and keeps its records for its orderly stop. What
// it reloads is the TLS pairs; without TLS, a line says there is nothing.
//
// Until the service serves, a signal ends the process at once: nothing has
// been served, and a store still being made (one waiting for its file
// lock, say) holds nothing that a later start needs. Once serving, the
// first signal turns readiness to 503 and, after the drain delay
// (TARNWICK_SHUTDOWN_DELAY, during which the service goes on serving so
// that load balancers can take it out), starts the orderly stop; each later
// signal cuts the delay or the wait for requests in flight short. The store
// is closed either way; a signal while it is being closed ends the process
// with status 1 (a snapshot being written is then left unfinished, and the
// one before it stays whole).
void watchStopSignals(Stopper* stop, std::chrono::nanoseconds shutdownDelay) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  std::thread([stop, shutdownDelay, stopSignals] {
    bool stopping = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        reload(stop);
        continue;
      }
      platform::UniqueLock lock(stop->mu);
      if (!stop->server) {
        platform::Log("stopped before serving");
        std::fflush(stderr);
        std::_Exit(0);
      }
      if (stop->closing) {
        platform::Log("stopped; a further signal cut closing the store short");
        std::fflush(stderr);
        std::_Exit(1);
      }
      if (!stopping && shutdownDelay.count() > 0) {
        if (stop->admin) stop->admin->SetDraining();
        lock.unlock();
        // A further stop signal cuts the delay short; a SIGHUP does not.
        const auto until = std::chrono::steady_clock::now() + shutdownDelay;
        for (;;) {
          const auto left = until - std::chrono::steady_clock::now();
          if (left <= left.zero()) break;
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
          timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
          const int got = sigtimedwait(&stopSignals, nullptr, &wait);
          if (got == SIGHUP) {
            reload(stop);
          } else if (got >= 0 || errno != EINTR) {
            break;
          }
        }
        lock.lock();
      } else if (stop->admin) {
        stop->admin->SetDraining();
      }
      stopping = true;
      stop->server->Shutdown(std::chrono::seconds(5));
    }
  }).detach();
}

// What the process serves, as assembled from the settings.
struct Process {
  config::Settings settings;
  // The worker pool, shared by the service's store calls that may wait and
  // the management port's handlers.
  std::shared_ptr<platform::WorkerPool> workers;
  std::unique_ptr<server::Server> service;
  // The management port's handler, when asked for: health, readiness (a
  // probe of the store), metrics and the version, on a further listener of
  // the HTTP server.
  std::unique_ptr<server::Admin> admin;
  std::unique_ptr<http::Server> http;
  // The TLS of the service port and of the management port, when set.
  std::shared_ptr<http::Tls> tls, adminTls;
  // A cache on a directory (the default address) is told at start that it
  // keeps no snapshot; its failing Close is that known fact, not a loss.
  bool cacheWithoutSnapshot = false;
};

// The HTTP server's options for the service and its hooks.
http::ServerOptions serverOptions(Process& p) {
  http::ServerOptions options;
  options.addr = p.settings.listenHost + p.settings.Port;
  server::Server* service = p.service.get();
  options.asyncHandler = [service](http::ResponseWriter& w, http::Request& r) { return service->ServeHTTP(w, r); };
  options.workers = p.workers;
  // The route table says which handlers read a form; the bodies of all
  // other requests are dropped as they arrive.
  options.readsForm = [service](std::string_view method, std::string_view path) {
    return service->ReadsForm(method, path);
  };
  options.limits = {p.settings.limits.header, p.settings.limits.idle, p.settings.limits.write};
  options.tls = p.tls;
  if (p.admin) {
    options.extraListeners.push_back(server::AdminListener(p.admin.get(), p.settings.adminAddr));
    options.extraListeners.back().tls = p.adminTls;
  }
  // Per request, metrics and the access log, only when one of them is on:
  // with both off the server measures nothing.
  const bool metricsOn = p.admin != nullptr;
  if (metricsOn || platform::AccessLogOn()) {
    options.onRequestDone = [metricsOn](const http::Completed& c) {
      namespace metrics = platform::metrics;
      if (metricsOn) {
        metrics::RequestDone(c.byServer ? metrics::kServerRoute : c.route, c.status, c.took);
        if (c.byServer && c.status == 503)
          metrics::UnavailableAnswered(c.noWorker ? metrics::Unavailable::QueueFull : metrics::Unavailable::BodyBudget);
      }
      if (platform::AccessLogOn()) {
        platform::AccessLog({std::chrono::system_clock::now() -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(c.took),
                             c.remote, c.method, c.path, c.status, c.bodyBytes,
                             static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(c.took).count())});
      }
    };
  }
  if (metricsOn) {
    const auto labels = server::Server::RouteLabels();
    platform::metrics::SetRoutes(labels);
    options.onConnectionOpened = platform::metrics::ConnectionOpened;
    options.onConnectionClosed = platform::metrics::ConnectionClosed;
    options.onTimedOut = [](http::Limit l) {
      namespace metrics = platform::metrics;
      metrics::ClosedByTimeLimit(l == http::Limit::kHeader ? metrics::TimeLimit::Header
                                 : l == http::Limit::kIdle ? metrics::TimeLimit::Idle
                                                           : metrics::TimeLimit::Write);
    };
  }
  return options;
}

// Reads the settings, makes the service and its store, registers the
// routes and builds the HTTP server. A failure ends the process (fatal).
Process assemble(int argc, char** argv, Stopper* stop) {
  Process p;
  p.settings = config::Refresh(argc, argv);
  platform::Error envErr = config::ReadEnvironment(&p.settings);
  platform::SetLogFormat(p.settings.logFormat);
  if (envErr) fatal(envErr);
  if (p.settings.storePassFileIgnored)
    platform::Log("TARNWICK_STOREPASS_FILE is not read: -storepass or STOREPASS gives the store password");
  watchStopSignals(stop, p.settings.shutdownDelay);

  if (p.settings.accessLog) platform::StartAccessLog();
  p.workers = std::make_shared<platform::WorkerPool>(platform::WorkerPool::kDefaultThreads,
                                                     platform::WorkerPool::kDefaultQueue);
  p.service = server::New(p.settings, !p.settings.adminAddr.empty(), p.workers);
  std::error_code dirErr;
  p.cacheWithoutSnapshot = storage::TypeFromString(p.settings.Store) == storage::Type::CACHE &&
                           std::filesystem::is_directory(p.settings.StoreAddr, dirErr);
  if (platform::Error err = p.service->Routes()) fatal(err);
  // A pair that cannot be read or does not match ends the start.
  struct {
    const config::Settings::TlsPair& files;
    const char *cert, *key, *port;
    std::shared_ptr<http::Tls>* tls;
  } pairs[] = {{p.settings.tls, "TARNWICK_TLS_CERT", "TARNWICK_TLS_KEY", "service port", &p.tls},
               {p.settings.adminTls, "TARNWICK_ADMIN_TLS_CERT", "TARNWICK_ADMIN_TLS_KEY", "management port", &p.adminTls}};
  for (const auto& pair : pairs) {
    if (!pair.files.on()) continue;
    if (platform::Error err = http::Tls::Load({pair.files.cert, pair.files.key, pair.cert, pair.key}, pair.tls)) fatal(err);
    platform::MutexLock lock(stop->mu);
    stop->tls.emplace_back(pair.port, *pair.tls);
  }
  if (!p.settings.adminAddr.empty())
    p.admin = std::make_unique<server::Admin>(server::Admin::Options{
        &p.service->store(), p.settings.Store, std::chrono::milliseconds(1000), p.settings.adminTokenDigest});

  // The port always comes from -port/PORT; TARNWICK_LISTEN_HOST narrows it
  // to one address.
  platform::Log("listening on " + p.settings.listenHost + p.settings.Port);
  p.http = std::make_unique<http::Server>(serverOptions(p));
  if (p.admin) {
    namespace metrics = platform::metrics;
    http::Server* hs = p.http.get();
    metrics::AddCallback("tarnwick_http_worker_threads", "Worker threads started for handlers that may block.",
                         metrics::Kind::Gauge, [hs] { return static_cast<double>(hs->WorkerThreads()); });
    metrics::AddCallback("tarnwick_http_worker_queue_length", "Requests waiting for a worker.", metrics::Kind::Gauge,
                         [hs] { return static_cast<double>(hs->WorkerQueued()); });
  }
  return p;
}

// Listens, hands the server to the stop signals and serves until the
// orderly stop has finished; a failure to listen or serve ends the process.
void serve(Process& p, Stopper* stop) {
  if (platform::Error err = p.http->Listen()) fatal(err);
  {
    platform::MutexLock lock(stop->mu);
    stop->server = p.http.get();
    stop->admin = p.admin.get();
  }
  if (platform::Error err = p.http->Serve()) fatal(err);
}

// After serving: closes the store when no call can still be inside it,
// logs one line and ends the process.
[[noreturn]] void stop(Process& p, Stopper* stopper) {
  // The management handler goes before the store is closed: its readiness
  // probe (a thread of its own, which may still be inside a call) is a
  // store call, and no call may overlap Close.
  {
    platform::MutexLock lock(stopper->mu);
    stopper->admin = nullptr;
  }
  p.admin.reset();
  platform::StopAccessLog();

  // Serve has waited for every handler: the store is closed only when no
  // call can still be inside it. Close gets as long as its progress count
  // rises; a store that no longer answers (no progress in 5 seconds) is
  // left, and the process ends regardless.
  if (!p.http->Drained()) {
    platform::Log("stopped; a request was still inside the store 5 seconds after the last connection closed, "
                  "so the store was not closed");
    std::fflush(stderr);
    std::_Exit(1);
  }
  storage::DB& store = p.service->store();
  {
    platform::MutexLock lock(stopper->mu);
    stopper->closing = true;
  }
  std::promise<platform::Error> closed;
  std::future<platform::Error> closing = closed.get_future();
  try {
    std::thread([&store, &closed] { closed.set_value(store.Close()); }).detach();
  } catch (const std::system_error&) {
    closed.set_value(store.Close());  // no thread to spare (a task limit): close here
  }
  for (uint64_t seen = store.CloseProgress(); closing.wait_for(std::chrono::seconds(5)) != std::future_status::ready;) {
    uint64_t now = store.CloseProgress();
    if (now != seen) {
      seen = now;
      continue;
    }
    platform::Log("stopped; closing the store made no progress for 5 seconds and was left unfinished");
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (platform::Error closeErr = closing.get()) {
    // Records may not have been kept (a snapshot not written): a
    // supervisor must see it, unless the cache was told it keeps none.
    platform::Log("stopped; closing the store failed: " + closeErr.message());
    std::fflush(stderr);
    std::_Exit(p.cacheWithoutSnapshot ? 0 : 1);
  } else {
    platform::Log("stopped");
  }
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Stopper stopper;
  Process p = assemble(argc, argv, &stopper);
  serve(p, &stopper);
  stop(p, &stopper);
}
