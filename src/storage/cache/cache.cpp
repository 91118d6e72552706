#include "storage/cache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/log.h"
#include "platform/text.h"

namespace storage::cache {

namespace {
constexpr std::chrono::minutes kSweepEvery{15};
}  // namespace

Error NewCache(const std::vector<std::string>& path, std::unique_ptr<DB>* db) {
  std::unique_ptr<Cache> c;
  if (Error err = Cache::Open(path.empty() ? std::string() : path[0], &c)) return err;
  *db = std::move(c);
  return Error();
}

namespace {

// "cache store: snapshot <path>: <what>"
Error snapError(const std::string& path, const std::string& what) {
  return Error::New("cache store: snapshot " + path + ": " + what);
}

// Access for this process's effective ids (root passes every permission
// check, but not a read-only mount).
bool mayWrite(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Renames path to "<path>.damaged-<unix time>" (with "-<n>" added while
// that name is taken); gives the new name.
Error moveAside(const std::string& path, std::string* moved) {
  std::string base = path + ".damaged-" + std::to_string(::time(nullptr));
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    struct stat st{};
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), name.c_str()) != 0) return Error::New("rename: " + platform::SysErrorText(errno));
    *moved = name;
    return Error();
  }
  return Error::New("rename: every name " + base + "-<n> is taken");
}

// The file that path names once symbolic links are followed, also when the
// last link dangles (the file Close will create); path itself when it names
// no link.
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return path;
    to.resize(static_cast<size_t>(n));
    if (to[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) to = path.substr(0, slash + 1) + to;
    }
    path = to;
  }
  return path;
}

// True for "<pid>-<n>", two decimal numbers: the end of a temporary file's
// name (cache::TempPrefix).
bool tempSuffix(std::string_view s) {
  size_t dash = s.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 20 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(s.substr(0, dash)) && digits(s.substr(dash + 1));
}

}  // namespace

void Cache::removeLeftovers(const std::string& dir, const std::string& base) {
  const std::string prefix = cache::TempPrefix(base);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // a directory that cannot be read holds nothing this store can clean
  size_t removed = 0, failed = 0;
  std::string firstFailure;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix || !tempSuffix(name.substr(prefix.size())))
      continue;
    std::string file = dir + "/" + std::string(name);
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(file.c_str()) == 0) {
      ++removed;
    } else if (failed++ == 0) {
      firstFailure = file + ": " + platform::SysErrorText(errno);
    }
  }
  ::closedir(d);
  if (removed == 0 && failed == 0) return;
  std::string line = "cache store: snapshot " + path_ + ": removed " + std::to_string(removed) +
                     " temporary file(s) of unfinished snapshot writes (" + dir + "/" + prefix + "*)";
  if (failed) line += "; " + std::to_string(failed) + " could not be removed (" + firstFailure + ")";
  platform::Log(line);
}

Error Cache::Open(const std::string& path, std::unique_ptr<Cache>* db) {
  std::unique_ptr<Cache> c(new Cache(path));
  if (Error err = c->prepare()) return err;
  *db = std::move(c);
  return Error();
}

Cache::Cache(std::string path) : path_(std::move(path)), items_(kSweepEvery) {}

Cache::~Cache() {
  // A timed write still running ends before the lock goes.
  if (snapshotter_.joinable()) {
    snapshotter_.request_stop();
    snapshotter_.join();
  }
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the flock
}

Error Cache::prepare() {
  if (path_.empty()) return Error();
  // A symbolic link is followed (Close replaces the file it names, not the
  // link), so the checks, the lock and a damaged file's new name belong to
  // that file.
  const std::string target = target_ = followLinks(path_);
  struct stat st{};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return snapError(path_, platform::SysErrorText(errno));
  if (exists && !S_ISREG(st.st_mode)) {
    platform::Log("cache store: the cache kind has no usable snapshot path: " + path_ +
                  (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file") +
                  "; records will not survive a restart");
    return Error();
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat dst{};
  if (::stat(dir.c_str(), &dst) != 0) return snapError(path_, "directory " + dir + ": " + platform::SysErrorText(errno));
  if (!S_ISDIR(dst.st_mode)) return snapError(path_, dir + " is not a directory");
  bool dirWritable = ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (!dirWritable && !(exists && mayWrite(target)))
    return snapError(path_, "cannot be written: directory " + dir + " is not writable" +
                                (exists ? " and neither is the file" : " and the file does not exist"));

  keepsSnapshot_ = true;
  std::string lockPath = target + ".lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd_ < 0) lockFd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (lockFd_ < 0 && errno == ENOENT && !dirWritable) {
    lockPath = target;  // nothing renames it here: see the header
    lockFd_ = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (lockFd_ < 0) return snapError(path_, "lock " + lockPath + ": " + platform::SysErrorText(errno));
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return snapError(path_, "in use by another process (" + lockPath + " is locked)");
    return snapError(path_, "lock " + lockPath + ": " + platform::SysErrorText(errno));
  }

  removeLeftovers(dir, target.substr(slash == std::string::npos ? 0 : slash + 1));

  if (!exists) return Error();  // Close creates it
  if (st.st_size == 0) return Error();  // nothing to load or to keep (a file made ready for Close)
  Error loadErr = items_.LoadFile(target);
  if (!loadErr) return Error();
  // Whatever cannot be loaded is kept: the next Close must not replace it.
  std::string moved;
  if (Error err = moveAside(target, &moved))
    return snapError(path_, "does not load (" + loadErr.message() + ") and cannot be moved aside: " + err.message());
  platform::Log("cache store: snapshot " + path_ + " does not load (" + loadErr.message() + "); moved it to " + moved +
                " and starting empty");
  return Error();
}

std::string Cache::compositeKey(std::string_view key, Parts ns) {
  std::string name = resolveNamespace(ns);
  return joinPath({name, key});
}

Error Cache::Close() {
  if (path_.empty()) return Error();
  platform::MutexLock lock(closeMu_);
  return items_.SaveFile(target_.empty() ? path_ : target_);
}

void Cache::SnapshotEvery(std::chrono::nanoseconds interval) {
  if (!keepsSnapshot_ || interval.count() <= 0) return;
  snapshotter_ = std::jthread([this, interval](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tw-cache-snap");
    // Below the threads that serve requests: where CPUs are short, the
    // background write gives way (a failure leaves it at their priority).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::string lastError;
    platform::UniqueLock lock(timerMu_);
    for (;;) {
      // Wakes after the interval, or at once when the destructor asks to stop.
      timerCv_.wait_for(lock.native(), stop, interval, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      Error err = Close();
      lock.lock();
      if (err && err.message() != lastError) {
        platform::Log("cache store: snapshot " + path_ + ": the timed write failed: " + err.message());
        lastError = err.message();
      } else if (!err && !lastError.empty()) {
        platform::Log("cache store: snapshot " + path_ + ": the timed write works again");
        lastError.clear();
      }
    }
  });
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

Error Cache::Create(std::string_view key, std::string_view value, Parts ns) {
  if (!items_.Create(compositeKey(key, ns), value)) return ErrExists;
  return Error();
}

Error Cache::Delete(std::string_view key, Parts ns) {
  items_.Delete(compositeKey(key, ns));
  return Error();
}

Error Cache::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  pageSize = std::max<size_t>(pageSize, 1);
  std::vector<Record> out;
  for (size_t shard = 0; shard < cache::ItemTable::ShardCount(); ++shard) {
    for (auto& [k, item] : items_.ShardItems(shard)) {
      Record r;
      splitComposite(k, '/', &r);
      if (!r.ns.starts_with(under)) continue;
      r.value = std::move(item.value);
      out.push_back(std::move(r));
      if (out.size() < pageSize) continue;
      if (Error err = page(out)) return err;
      out.clear();
    }
  }
  if (!out.empty()) return page(out);
  return Error();
}

}  // namespace storage::cache
