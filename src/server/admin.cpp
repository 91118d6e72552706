/*
 * Answers the management port's requests: liveness, readiness, metrics, version and the
 * token-guarded changes to a user's records. ServeHTTP offers each request to serveUser first and
 * handles the GET paths itself when that declines. Readiness is a handshake under mu_: Ready
 * raises requested_ and waits on cv_, while probeLoop, on its own thread, takes the request, reads
 * the store with the lock released and publishes last_ together with a higher finished_. The
 * destructor ends that loop through stop_ and then joins the thread.
 */
#include "server/admin.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <optional>
#include <system_error>

#include "http/server.h"
#include "platform/metrics.h"
#include "platform/version.h"
#include "server/accounts.h"

namespace server {

namespace {

// One line: a reason with line breaks would split the answer's meaning.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Headers are set before WriteHeader, since the reply's head is settled there. The newline is
// added here, so callers pass the body without one.
void text(http::ResponseWriter& w, int code, std::string_view body) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(body);
  w.Write("\n");
}

// Gives the 32 raw digest bytes, not hex text, so it can only be compared with a digest kept in
// the same form.
std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The percent-decoded path segment, or nullopt for a bad escape.
std::optional<std::string> decodeSegment(std::string_view s) {
  std::string out;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after the "%": in "a%2F" i is 1 and i + 2 is 3, below the
    // size 4, while "a%2" stops here.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi is 2 and lo is 15, giving 47, the code of "/".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Admin::Admin(Options options) : options_(std::move(options)) {
  platform::metrics::SetBuildInfo(std::string(platform::Version()), options_.storeKind);
  // The callback captures nothing of this object, so rendering the metrics never reaches into an
  // Admin through it.
  platform::metrics::AddCallback("tarnwick_access_log_dropped_total",
                                 "Access log lines dropped because the logger fell behind.",
                                 platform::metrics::Kind::Counter,
                                 [] { return static_cast<double>(platform::AccessLogDropped()); });
}

Admin::~Admin() {
  std::thread prober;
  {
    platform::MutexLock lock(mu_);
    stop_ = true;
    // The thread is moved out so that the join happens without mu_, which probeLoop must take
    // again before it can see stop_ and return.
    prober = std::move(prober_);
  }
  cv_.notify_all();
  if (prober.joinable()) prober.join();
}

void Admin::SetDraining() {
  platform::MutexLock lock(mu_);
  draining_ = true;
}

void Admin::probeLoop() {
  static const platform::Error kNoStore = platform::Error::New("no store");
  platform::UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return stop_ || requested_; });
    if (stop_) return;
    requested_ = false;
    // requested_ falls and running_ rises under one hold of the lock, so Ready never finds both
    // false while a probe is under way.
    running_ = true;
    // The store call may take long; with the lock released, callers can still arrive, time out or
    // set draining_ meanwhile.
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
  // Taken before the lock, so time spent waiting for mu_ counts against the bound too.
  const auto deadline = std::chrono::steady_clock::now() + options_.probeTimeout;
  platform::UniqueLock lock(mu_);
  if (draining_) return platform::Error::New("draining: the service is stopping");
  // Checked and started under mu_, so simultaneous first callers start one thread. If the start
  // fails, prober_ stays unjoinable and the next call tries again.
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
  // With finished_ at 4, want is 5. The test is >= because another probe may finish before this
  // caller wakes; last_ is then the newer outcome.
  if (!cv_.wait_until(lock.native(), deadline, [&]() REQUIRES(mu_) { return finished_ >= want || draining_; })) {
    return platform::Error::New("store probe did not answer within " +
                                std::to_string(options_.probeTimeout.count()) + "ms");
  }
  if (draining_) return platform::Error::New("draining: the service is stopping");
  if (last_) return platform::Error::New("store probe failed: " + oneLine(last_.message()));
  return {};
}

// False means the request has another form and nothing has been written; true means a reply was
// sent. The form is checked before the token, and the token before the store is touched.
bool Admin::serveUser(http::ResponseWriter& w, http::Request& r) {
  // Leaving on an empty digest also protects the comparison below, which reads 32 bytes of
  // tokenDigest.
  if (options_.tokenDigest.empty() || r.method != "POST") return false;
  // The raw target: a name may hold an encoded "/".
  std::string_view target = r.target;
  target = target.substr(0, target.find('?'));
  static constexpr std::string_view kPrefix = "/users/";
  if (!target.starts_with(kPrefix)) return false;
  target.remove_prefix(kPrefix.size());
  // The split comes before decoding: in "/users/a%2Fb/revoke" the first raw "/" ends "a%2Fb",
  // which then decodes to the name "a/b".
  size_t slash = target.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view action = target.substr(slash + 1);
  if (action != "revoke" && action != "delete") return false;
  std::optional<std::string> name = decodeSegment(target.substr(0, slash));
  if (!name || name->empty()) return false;

  static constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = r.header.Get("Authorization");
  const bool bearer = auth.starts_with(kBearer);
  const std::string given = sha256(bearer ? auth.substr(kBearer.size()) : std::string_view());
  // Both digests are 32 bytes: the comparison takes the same time whatever
  // the token given.
  const bool match = CRYPTO_memcmp(given.data(), options_.tokenDigest.data(), given.size()) == 0;
  // bearer is tested besides match, because without the scheme an empty string was hashed in place
  // of a token.
  if (!match || !bearer) {
    w.header().Set("WWW-Authenticate", "Bearer");
    text(w, 401, "unauthorized");
    return true;
  }
  if (!options_.store) {
    text(w, 503, "no store");
    return true;
  }
  AccountChange change;
  platform::Error err = action == "revoke" ? RevokeUser(*options_.store, *name, &change)
                                           : DeleteUser(*options_.store, *name, &change);
  if (err == ErrNoSuchUser) {
    text(w, 404, "no such user");
  } else if (err) {
    text(w, 500, "store error: " + oneLine(err.message()));
  } else if (action == "delete") {
    text(w, 200, "deleted");
  } else {
    text(w, 200, change.hadAccess ? "revoked" : "no access value to revoke");
  }
  return true;
}

void Admin::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (serveUser(w, r)) return;
  if (r.method != "GET") {
    http::NotFound(w, r);
    return;
  }
  if (r.path == "/livez") {
    text(w, 200, "ok");
  } else if (r.path == "/readyz") {
    if (platform::Error err = Ready()) {
      platform::metrics::UnavailableAnswered(platform::metrics::Unavailable::NotReady);
      text(w, 503, err.message());
    } else {
      text(w, 200, "ok");
    }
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
  // Besides the wait in Ready, the user routes make blocking store calls on the handler's thread.
  l.handlerMayBlock = true;
  return l;
}

}  // namespace server
