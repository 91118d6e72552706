#include "storage/cache.h"

#include <sys/stat.h>

#include <chrono>

#include "platform/log.h"
#include "storage/kinds.h"

namespace storage {

namespace {
constexpr std::chrono::minutes kSweepEvery{15};
}  // namespace

Error NewCache(const std::vector<std::string>& path, std::unique_ptr<DB>* db) {
  *db = std::make_unique<Cache>(path.empty() ? std::string() : path[0]);
  return Error();
}

Cache::Cache(std::string path) : path_(std::move(path)), items_(kSweepEvery) {
  if (path_.empty()) return;
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return;  // nothing there yet: Close creates it
  if (!S_ISREG(st.st_mode)) {
    platform::Log("cache store: the cache kind has no usable snapshot path: " + path_ +
                  (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file") +
                  "; records will not survive a restart");
    return;
  }
  // A damaged or foreign file is ignored on purpose: the store starts empty.
  (void)items_.LoadFile(path_);
}

std::string Cache::compositeKey(std::string_view key, Parts ns) {
  std::string name = resolveNamespace(ns);
  return joinPath({name, key});
}

Error Cache::Close() {
  if (path_.empty()) return Error();
  std::lock_guard lock(closeMu_);
  return items_.SaveFile(path_);
}

// Every value this store holds is a byte string (the snapshot format has no
// other kind of value), so Get never answers ErrNotImpl.
Error Cache::Get(std::string_view key, Parts ns, std::string* value) {
  if (!items_.Get(compositeKey(key, ns), value)) return ErrNotFound;
  return Error();
}

Error Cache::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  std::string name = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  std::string lower = joinPath({name, lim.lower});
  std::string upper = joinPath({name, lim.upper});
  for (auto& [k, item] : items_.Items())
    if (lower <= k && k <= upper) keys->push_back(std::move(k));
  return Error();
}

Error Cache::Set(std::string_view key, Value value, Parts ns) {
  items_.Set(compositeKey(key, ns), value.value_or(std::string_view()));
  return Error();
}

}  // namespace storage
