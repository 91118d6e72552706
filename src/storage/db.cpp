#include "storage/db.h"

#include "platform/path.h"

namespace storage {

const std::string DefaultNamespace = "namespace";

std::string resolveNamespace(Parts ns) {
  if (ns.empty()) return DefaultNamespace;
  std::string out;
  for (std::string_view part : ns) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('.');
    out.append(part);
  }
  return out;
}

Limits resolveLimits(Parts limits) {
  static constexpr std::string_view kLower = " ";
  static constexpr std::string_view kUpper = "}}}}}}}}}}}}}";
  return Limits{limits.size() > 0 ? limits[0] : kLower, limits.size() > 1 ? limits[1] : kUpper};
}

std::string joinPath(Parts parts) {
  size_t first = 0;
  while (first < parts.size() && parts[first].empty()) ++first;
  if (first == parts.size()) return std::string();
  std::string joined;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) joined.push_back('/');
    joined.append(parts[i]);
  }
  return platform::Clean(joined);
}

}  // namespace storage
