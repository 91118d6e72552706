#include "platform/path.h"

namespace platform {

void CleanInto(std::string_view p, std::string* out) {
  std::string& b = *out;
  b.clear();
  if (p.empty()) {
    b = ".";
    return;
  }
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // b holds the result so far; dotdot marks how much of it may not be
  // removed by "..": the root slash, or leading ".." elements of a relative
  // path.
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    b.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (b.size() > dotdot) {
        // Back up to the previous slash (or to dotdot).
        size_t w = b.size() - 1;
        while (w > dotdot && b[w] != '/') --w;
        b.resize(w);
      } else if (!rooted) {
        if (!b.empty()) b.push_back('/');
        b.append("..");
        dotdot = b.size();
      }
    } else {
      if ((rooted && b.size() != 1) || (!rooted && !b.empty())) b.push_back('/');
      while (r < n && p[r] != '/') b.push_back(p[r++]);
    }
  }
  if (b.empty()) b = ".";
}

std::string Clean(std::string_view p) {
  std::string out;
  CleanInto(p, &out);
  return out;
}

}  // namespace platform
