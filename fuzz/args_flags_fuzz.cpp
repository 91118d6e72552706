// The flag parser over the service's kinds of flags. The input is split at
// NUL bytes into words. Whatever the words, parsing ends with a value or an
// error; the value given to the hidden flag never shows in what the parser
// writes or returns (another value in its place changes neither); every
// flag holds a value of its own kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/flags.h"
#include "args/text.h"
#include "check.h"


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

  platform::Error err = fs.Parse(words);

  CHECK(std::holds_alternative<int64_t>(f.port.storage->value));
  CHECK(std::holds_alternative<std::string>(f.store.storage->value));
  CHECK(std::holds_alternative<bool>(f.verbose.storage->value));
  CHECK(std::holds_alternative<args::Duration>(f.timeout.storage->value));
  CHECK(std::holds_alternative<double>(f.ratio.storage->value));
  CHECK(std::holds_alternative<std::string>(f.pass.storage->value));
  if (err) CHECK(!err.message().empty());

  // The values given to the hidden flag (found by walking the words as the
  // parser reads them, up to the first word it refuses) must not show: the
  // same words with those values replaced by others of the same length give
  // the same output and the same error.
  std::vector<std::string> masked = words;
  bool anySecret = false;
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
    std::string why;
    if (name == "v") {
      bool b;
      if (attached && !args::ReadBool(w.substr(w.find('=') + 1), &b, &why)) break;
      continue;
    }
    if (!attached && i + 1 >= words.size()) break;
    size_t at = attached ? i : i + 1;
    size_t from = attached ? w.find('=') + 1 : 0;
    std::string value = words[at].substr(from);
    // The parser stops at a value it cannot read; nothing after it is read.
    int64_t n;
    args::Duration d;
    double f;
    if ((name == "port" && !args::ReadIntLiteral(value, &n, &why)) ||
        (name == "timeout" && !args::ReadDuration(value, &d, &why)) ||
        (name == "ratio" && !args::ReadFloat64(value, &f, &why)))
      break;
    if (name == "storepass" && !value.empty()) {
      for (size_t k = from; k < masked[at].size(); ++k) masked[at][k] = masked[at][k] == 'x' ? 'y' : 'x';
      anySecret = true;
    }
    if (!attached) ++i;
  }
  if (anySecret) {
    std::string written2;
    Flags f2;
    args::FlagSet fs2 = define(&written2, &f2);
    platform::Error err2 = fs2.Parse(masked);
    CHECK(written2 == written);
    CHECK(static_cast<bool>(err2) == static_cast<bool>(err));
    if (err) CHECK(err2.message() == err.message());
  }
  return 0;
}
