#include "config/env.h"

#include <cstdlib>
#include <string_view>

#include "args/text.h"
#include "platform/text.h"

namespace config {

namespace {

platform::Error invalid(const char* name, const std::string& value, const std::string& why) {
  return platform::Error::New(std::string(name) + ": " + args::Quote(value) + ": " + why);
}

}  // namespace

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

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
  for (std::string_view own : {"Content-Length", "Content-Type", "Date", "Connection", "Transfer-Encoding"})
    if (platform::EqualsFold(*v, own)) return invalid(name, *v, "a header the HTTP server writes itself");
  *out = *v;
  return {};
}

}  // namespace config
