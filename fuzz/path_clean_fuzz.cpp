// Lexical path cleaning: the result is clean (cleaning it again changes
// nothing), never empty, has no doubled slash, no "." element and a rooted
// path keeps its root. CleanInto gives the same as Clean.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  std::string c = platform::Clean(p);
  check(!c.empty());
  check(platform::Clean(c) == c);
  check(c.find("//") == std::string::npos);
  check(c == "." || (c.find("/./") == std::string::npos && c.substr(0, 2) != "./" &&
                     (c.size() < 2 || c.substr(c.size() - 2) != "/.")));
  check((!p.empty() && p[0] == '/') == (c[0] == '/'));
  check(c.size() <= p.size() || c == ".");
  if (c[0] == '/') check(c.find("/../") == std::string::npos && c != "/.." && c.substr(0, 4) != "/../");
  std::string into = "leftover";
  platform::CleanInto(p, &into);
  check(into == c);
  return 0;
}
