// Lexical path cleaning: the result is clean (cleaning it again changes
// nothing), never empty, has no doubled slash, no "." element and a rooted
// path keeps its root. CleanInto gives the same as Clean.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path.h"
#include "check.h"


namespace {
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  std::string c = platform::Clean(p);
  CHECK(!c.empty());
  CHECK(platform::Clean(c) == c);
  CHECK(c.find("//") == std::string::npos);
  CHECK(c == "." || (c.find("/./") == std::string::npos && c.substr(0, 2) != "./" &&
                     (c.size() < 2 || c.substr(c.size() - 2) != "/.")));
  CHECK((!p.empty() && p[0] == '/') == (c[0] == '/'));
  CHECK(c.size() <= p.size() || c == ".");
  if (c[0] == '/') CHECK(c.find("/../") == std::string::npos && c != "/.." && c.substr(0, 4) != "/../");
  std::string into = "leftover";
  platform::CleanInto(p, &into);
  CHECK(into == c);
  return 0;
}
