/*
 * Reduces an absolute target to what follows its authority, then cuts it at the first "?" and
 * decodes only the path.
 */
#include "http/target.h"

#include "http/text.h"
#include "platform/text.h"

namespace http {

bool SplitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  path->clear();
  rawQuery->clear();
  if (target == "*") {
    path->assign("*");
    return true;
  }
  std::string_view t = target;
  if (t.empty()) return false;
  if (t[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      char c = t[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    t.remove_prefix(colon + 3);
    size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  // Set before the path is decoded, so rawQuery may be filled even when the result is false.
  if (q != std::string_view::npos) copyInto(rawQuery, t.substr(q + 1));
  // Most paths hold no escape and are taken as they stand.
  if (p.find('%') == std::string_view::npos) {
    copyInto(path, p);
    return true;
  }
  return platform::PercentDecode(p, false, path);
}

}  // namespace http
