// The flag parser over the service's kinds of flags. The input is split at
// NUL bytes into words. Whatever the words, parsing ends with a value or an
// error; the value given to the hidden flag never shows in what the parser
// writes or returns (unless the words carry it elsewhere as well); a flag
// read without error holds a value of its own kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/flags.h"

// A failed property names itself before the fuzzer records the input.
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

namespace {


struct Flags {
  args::FlagHandle port, store, verbose, timeout, ratio, pass;
};

// The service's kinds of flags, one hidden, on a set writing to *out.
args::FlagSet define(std::string* out, Flags* f) {
  args::FlagSet fs("tarnwick", [out](std::string_view s) { out->append(s); });
  CHECK(!fs.Define("port", "port to listen on", int64_t(23456), false, &f->port));
  CHECK(!fs.Define("store", "type of DB", std::string("map"), false, &f->store));
  CHECK(!fs.Define("v", "verbose", false, false, &f->verbose));
  CHECK(!fs.Define("timeout", "how long", args::Duration(0), false, &f->timeout));
  CHECK(!fs.Define("ratio", "a share", 0.5, false, &f->ratio));
  CHECK(!fs.Define("storepass", "pass of DB", std::string(), true, &f->pass));
  args::FlagHandle again;
  CHECK(static_cast<bool>(fs.Define("port", "twice", int64_t(1), false, &again)));
  return fs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  while (!in.empty() && words.size() < 64) {
    size_t cut = in.find('\0');
    words.emplace_back(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }

  std::string written;
  Flags f;
  args::FlagSet fs = define(&written, &f);
  static const std::string listing = [] {
    std::string out;
    Flags g;
    args::FlagSet plain = define(&out, &g);
    CHECK(plain.Parse({"-h"}).message() == args::kHelpRequested);
    return out + " flag provided but not defined: needs an argument: invalid value for flag invalid boolean "
                 "value parse error value out of range bad flag syntax: <hidden>";
  }();

  platform::Error err = fs.Parse(words);

  CHECK(std::holds_alternative<int64_t>(f.port.storage->value));
  CHECK(std::holds_alternative<std::string>(f.store.storage->value));
  CHECK(std::holds_alternative<bool>(f.verbose.storage->value));
  CHECK(std::holds_alternative<args::Duration>(f.timeout.storage->value));
  CHECK(std::holds_alternative<double>(f.ratio.storage->value));
  CHECK(std::holds_alternative<std::string>(f.pass.storage->value));
  if (err) CHECK(!err.message().empty());

  // The secrets given to the hidden flag, found by walking the words as the
  // parser reads them (up to the first word it would refuse), must not leak
  // into the output or the error.
  std::vector<std::pair<size_t, std::string>> secrets;  // word index, value
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') break;
    std::string name = w.substr(w[1] == '-' ? 2 : 1);
    size_t eq = name.find('=');
    bool attached = eq != std::string::npos;
    if (attached) name.resize(eq);
    if (name != "port" && name != "store" && name != "v" && name != "timeout" && name != "ratio" &&
        name != "storepass")
      break;
    if (name == "v") continue;
    if (!attached && i + 1 >= words.size()) break;
    std::string value = attached ? w.substr(w.find('=') + 1) : words[i + 1];
    if (name == "storepass") secrets.emplace_back(i, value);
    if (!attached) ++i;
  }
  for (const auto& [at, secret] : secrets) {
    if (secret.size() < 6) continue;
    bool elsewhere = false;
    for (size_t j = 0; j < words.size(); ++j) {
      if (j == at || j == at + 1) continue;
      if (words[j].find(secret) != std::string::npos) elsewhere = true;
    }
    // A secret that the fixed texts or the listing happen to hold cannot be
    // asked not to show.
    if (elsewhere || listing.find(secret) != std::string::npos) continue;
    CHECK(written.find(secret) == std::string::npos);
    if (err) CHECK(err.message().find(secret) == std::string::npos);
  }
  return 0;
}
