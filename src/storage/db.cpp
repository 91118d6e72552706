#include "storage/db.h"

#include <array>
#include <functional>
#include <mutex>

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

std::string DB::RecordKey(std::string_view key, Parts ns) const {
  std::string id = resolveNamespace(ns);
  id.push_back('\0');
  id.append(key);
  return id;
}

Error DB::Create(std::string_view key, std::string_view value, Parts ns) {
  // One lock table for every store of the process: a stripe is held only
  // for one Get and one Set, so sharing stripes between stores costs little.
  static std::array<std::mutex, 64> stripes;
  std::string id = RecordKey(key, ns);
  size_t h = std::hash<std::string>{}(id) ^ std::hash<const void*>{}(this);
  std::lock_guard lock(stripes[h % stripes.size()]);
  std::string existing;
  Error err = Get(key, ns, &existing);
  if (!err) return ErrExists;
  if (err != ErrNotFound) return err;
  return Set(key, Value(value), ns);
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
