// The service settings, declared as text arguments and filled from flags,
// then environment variables, then the declared defaults.
#include "config/config.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "args/argset.h"

namespace config {

namespace {

std::mt19937_64 seededGenerator() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    seed = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
           (static_cast<uint64_t>(::getpid()) << 40);
  }
  return std::mt19937_64(seed);
}

// A new directory "tarnwick*" followed by nine random digits, owner-only,
// under TMPDIR (or /tmp when TMPDIR is undefined or empty). Taken names are
// retried with new digits, at most 10000 times in all. The empty text when
// no directory could be made: the store address then has no default, and
// start-up goes on without a message.
std::string makeStoreDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (base.back() != '/') base.push_back('/');
  std::mt19937_64 gen = seededGenerator();
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "tarnwick*%09u", digits(gen));
    std::string path = base + name;
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return "";
  }
  return "";
}

std::string text(const args::ArgSet& set, const char* key) {
  auto arg = set.Get(key);
  return arg ? arg->GetString() : std::string();
}

}  // namespace

Settings Refresh(int argc, char** argv) {
  args::SetCommandLine(argc, argv);
  std::string storeDir = makeStoreDir();

  args::ArgSet set = args::NewArgSet();
  set.Append(args::STRING, "port", "port to listen on", std::string("23456"));
  set.Append(args::STRING, "store", "type of DB", std::string("map"));
  set.Append(args::STRING, "storeAddr", "addr of DB", storeDir);
  set.Append(args::STRING, "storeUser", "user of DB", std::string());
  set.AppendSecret(args::STRING, "storePass", "pass of DB", std::string());

  if (platform::Error err = set.Parse()) {
    // The flag parser has written its line and the usage listing for a
    // command-line error; the error itself ends the output.
    std::string line = err.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }

  Settings s;
  std::string port = text(set, "port");
  if (!port.empty() && port[0] == ':') port.erase(0, 1);
  s.Port = ":" + port;
  s.Store = text(set, "store");
  s.StoreAddr = text(set, "storeaddr");
  s.StoreUser = text(set, "storeuser");
  s.StorePass = text(set, "storepass");
  auto pass = set.Get("storepass");
  s.storePassGiven = pass && pass->Given;
  return s;
}

}  // namespace config
