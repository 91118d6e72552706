/*
 * Turns environment variables into the operating settings, stopping at the first value it cannot
 * use. Small readers fetch one variable each and convert it to a duration, a header name or the
 * contents of a file; ReadEnvironment calls them in a fixed order and stores the results in the
 * Settings it is given. Unset and empty variables count alike as not given, and errors name the
 * variable with its quoted value or path. The service settings must be filled beforehand, because
 * storePassGiven decides whether the password file is read.
 */
#include "config/env.h"

#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <openssl/sha.h>

#include "args/text.h"
#include "platform/text.h"

namespace config {

namespace {

// The value is quoted, so control bytes in it cannot break the error line. For file variables the
// value passed here is the path, never the file's contents.
platform::Error invalid(const char* name, const std::string& value, const std::string& why) {
  return platform::Error::New(std::string(name) + ": " + args::Quote(value) + ": " + why);
}

// The cap of five digits keeps n at 99999 or below, so the sum cannot overflow before the range
// check: 65535 passes, 65536 does not. Leading zeros are accepted within the five digits, and
// signs and blanks are refused.
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

}  // namespace

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer getenv gave.
  return std::string(v);
}

// An empty optional means not given, while "0s" gives a present zero, so callers can tell the two
// apart. On failure *out is left as it was.
platform::Error EnvDuration(const char* name, std::optional<args::Duration>* out) {
  std::optional<std::string> v = Env(name);
  if (!v || v->empty()) {
    *out = std::nullopt;
    return {};
  }
  args::Duration d{};
  std::string why;
  if (!args::ReadDuration(*v, &d, &why)) return invalid(name, *v, "not a duration (" + why + "), such as 10s or 1m30s");
  if (d.count() < 0) return invalid(name, *v, "a negative duration");
  *out = d;
  return {};
}

platform::Error EnvHeaderName(const char* name, std::string* out) {
  std::optional<std::string> v = Env(name);
  if (!v || v->empty()) {
    out->clear();
    return {};
  }
  for (char c : *v)
    if (!platform::IsTokenByte(static_cast<unsigned char>(c)))
      return invalid(name, *v, "not a header name (letters, digits and !#$%&'*+-.^_`|~ only)");
  // The comparison ignores letter case, so "content-length" is refused too; a second copy of such
  // a header would contradict the server's own.
  for (std::string_view own : {"Content-Length", "Content-Type", "Date", "Connection", "Transfer-Encoding"})
    if (platform::EqualsFold(*v, own)) return invalid(name, *v, "a header the HTTP server writes itself");
  *out = *v;
  return {};
}

// *out is emptied first, so a failed read never leaves an earlier secret behind. An empty file
// gives a present empty text, unlike an unset variable, which gives none.
platform::Error EnvSecretFile(const char* name, std::optional<std::string>* out) {
  *out = std::nullopt;
  std::optional<std::string> path = Env(name);
  if (!path || path->empty()) return {};
  std::string secret;
  if (platform::Error err = ReadSecretFile(name, *path, &secret)) return err;
  *out = std::move(secret);
  return {};
}

platform::Error ReadSecretFile(const std::string& what, const std::string& path, std::string* out) {
  constexpr off_t kMax = 64 * 1024;
  auto fail = [&](const std::string& why) {
    return platform::Error::New(what + ": " + args::Quote(path) + ": " + why);
  };
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, so that the file type
  // check below is reached at all. O_NOCTTY keeps a terminal named here from becoming the
  // controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("open: " + platform::SysErrorText(errno));
  // Declared only once the open has succeeded, so each later return closes a valid descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the checks hold for the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail("stat: " + platform::SysErrorText(errno));
  // A FIFO or a device could hold the start for ever or give no end.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMax) return fail("larger than " + std::to_string(kMax) + " bytes");
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read: " + platform::SysErrorText(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked again while reading, since the file may grow after fstat. Exactly 65536 bytes still
    // pass, a final newline included.
    if (data.size() > static_cast<size_t>(kMax)) return fail("larger than " + std::to_string(kMax) + " bytes");
  }
  // Drops a single newline, as editors and echo add one: "abc\n\n" becomes "abc\n". Other
  // whitespace, a carriage return included, stays part of the secret.
  if (!data.empty() && data.back() == '\n') data.pop_back();
  *out = std::move(data);
  return {};
}

bool IsListenAddr(std::string_view addr) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". A bare
  // "::1" splits into ":" and "1" and is refused below, because an unbracketed host may hold no
  // colon.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || !isPort(addr.substr(colon + 1))) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.empty()) return true;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']' && host.find(']') == host.size() - 1;
  return host.find_first_of(":[] ") == std::string_view::npos;
}

platform::Error ReadEnvironment(Settings* s) {
  const Settings defaults;
  s->listenHost = defaults.listenHost;
  s->storePassFileIgnored = defaults.storePassFileIgnored;
  s->adminAddr = defaults.adminAddr;
  s->shutdownDelay = defaults.shutdownDelay;
  s->accessLog = defaults.accessLog;
  s->logFormat = defaults.logFormat;
  s->limits = defaults.limits;
  s->accessHeader = defaults.accessHeader;
  s->cacheSnapshotInterval = defaults.cacheSnapshotInterval;
  if (s->storePassGiven) {
    std::optional<std::string> file = Env("TARNWICK_STOREPASS_FILE");
    // The file is not opened here, so an unreadable path is no error when the password was given
    // directly.
    s->storePassFileIgnored = file && !file->empty();
  } else {
    std::optional<std::string> pass;
    if (platform::Error err = EnvSecretFile("TARNWICK_STOREPASS_FILE", &pass)) return err;
    // Without a file, StorePass keeps the value it came in with; an empty file replaces it with
    // the empty text.
    if (pass) s->StorePass = std::move(*pass);
  }
  if (std::optional<std::string> v = Env("TARNWICK_LISTEN_HOST"); v && !v->empty()) {
    in_addr v4{};
    in6_addr v6{};
    // localhost is mapped without a lookup. An IPv6 address gains brackets because Port, which
    // starts with a colon, is put after it: "::1" gives "[::1]:23456".
    if (*v == "localhost") s->listenHost = "127.0.0.1";
    else if (inet_pton(AF_INET, v->c_str(), &v4) == 1) s->listenHost = *v;
    else if (inet_pton(AF_INET6, v->c_str(), &v6) == 1) s->listenHost = "[" + *v + "]";
    else return invalid("TARNWICK_LISTEN_HOST", *v, "not an IPv4 or IPv6 address or localhost");
  }
  s->adminTokenDigest = defaults.adminTokenDigest;
  if (std::optional<std::string> v = Env("TARNWICK_ADMIN_ADDR"); v && !v->empty()) {
    if (!IsListenAddr(*v))
      return invalid("TARNWICK_ADMIN_ADDR", *v, "not a listen address (host:port, :port or [v6]:port)");
    s->adminAddr = *v;
  }
  std::optional<args::Duration> delay;
  if (platform::Error err = EnvDuration("TARNWICK_SHUTDOWN_DELAY", &delay)) return err;
  if (delay) s->shutdownDelay = *delay;
  if (std::optional<std::string> v = Env("TARNWICK_ACCESS_LOG"); v && !v->empty()) {
    if (*v == "1" || *v == "true") s->accessLog = true;
    else if (*v != "0" && *v != "false") return invalid("TARNWICK_ACCESS_LOG", *v, "not 1 or 0");
  }
  if (std::optional<std::string> v = Env("TARNWICK_LOG_FORMAT"); v && !v->empty()) {
    if (*v == "json") s->logFormat = platform::LogFormat::JSON;
    else if (*v != "text") return invalid("TARNWICK_LOG_FORMAT", *v, "not json or text");
  }
  struct {
    const char* name;
    std::chrono::milliseconds* limit;
  } limits[] = {{"TARNWICK_HEADER_TIMEOUT", &s->limits.header},
                {"TARNWICK_IDLE_TIMEOUT", &s->limits.idle},
                {"TARNWICK_WRITE_TIMEOUT", &s->limits.write}};
  for (const auto& l : limits) {
    std::optional<args::Duration> d;
    if (platform::Error err = EnvDuration(l.name, &d)) return err;
    // Rounded up because zero means no limit: 1ns becomes 1ms rather than switching the limit off,
    // and 1500us becomes 2ms.
    if (d) *l.limit = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }
  std::optional<args::Duration> every;
  if (platform::Error err = EnvDuration("TARNWICK_CACHE_SNAPSHOT_INTERVAL", &every)) return err;
  if (every) s->cacheSnapshotInterval = *every;
  // Tested before the file is read, because an unset variable would otherwise end in the "holds no
  // token" error below.
  if (std::optional<std::string> v = Env("TARNWICK_ADMIN_TOKEN_FILE"); v && !v->empty()) {
    std::optional<std::string> file;
    if (platform::Error err = EnvSecretFile("TARNWICK_ADMIN_TOKEN_FILE", &file)) return err;
    const std::string token = file.value_or("");
    if (token.empty()) return invalid("TARNWICK_ADMIN_TOKEN_FILE", *v, "the file holds no token");
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
    // Stores the 32 raw digest bytes, not hexadecimal text. The length is passed explicitly since
    // a digest may contain zero bytes.
    s->adminTokenDigest.assign(reinterpret_cast<const char*>(d), sizeof d);
  }
  struct {
    const char *cert, *key;
    Settings::TlsPair* pair;
  } pairs[] = {{"TARNWICK_TLS_CERT", "TARNWICK_TLS_KEY", &s->tls},
               {"TARNWICK_ADMIN_TLS_CERT", "TARNWICK_ADMIN_TLS_KEY", &s->adminTls}};
  for (const auto& p : pairs) {
    *p.pair = {};
    const std::string cert = Env(p.cert).value_or(""), key = Env(p.key).value_or("");
    // True when just one of the two is set. With only the certificate given, the message says that
    // the key variable is not set and the certificate variable needs it.
    if (cert.empty() != key.empty())
      return platform::Error::New(std::string(cert.empty() ? p.cert : p.key) + " is not set: " +
                                  (cert.empty() ? p.key : p.cert) + " needs it");
    *p.pair = {cert, key};
  }
  // Has to follow both the address and the pairs, as it compares the two.
  if (s->adminTls.on() && s->adminAddr.empty())
    return platform::Error::New("TARNWICK_ADMIN_TLS_CERT is set but TARNWICK_ADMIN_ADDR is not: no management port");
  return EnvHeaderName("TARNWICK_ACCESS_HEADER", &s->accessHeader);
}

}  // namespace config
