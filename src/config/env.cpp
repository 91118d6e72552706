#include "config/env.h"

#include <cstdlib>
#include <string_view>

#include "args/text.h"

namespace config {

namespace {

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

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
    if (!isTokenByte(static_cast<unsigned char>(c)))
      return invalid(name, *v, "not a header name (letters, digits and !#$%&'*+-.^_`|~ only)");
  for (std::string_view own : {"Content-Length", "Content-Type", "Date", "Connection", "Transfer-Encoding"})
    if (equalsFold(*v, own)) return invalid(name, *v, "a header the HTTP server writes itself");
  *out = *v;
  return {};
}

}  // namespace config
