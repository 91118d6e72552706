#include "storage/cache/items.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace storage::cache {

using platform::Error;

namespace {

// "op path: text of err", as in "open /tmp/x: is a directory".
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + platform::SysErrorText(err));
}

// Closes a descriptor when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::atomic<uint64_t> tempCounter{0};

// A refusal of the directory rather than of the disk: the file itself may
// still be writable.
bool refusedHere(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Rewrites the file at path with data where it stands: the fallback where no
// new file can be renamed over it. A failure part-way leaves a partial
// snapshot, which its checksum marks as such.
Error writeInPlace(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return sysError("open", path, errno);
  if (!writeAll(fd.get(), data)) return sysError("write", path, errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return sysError("truncate", path, errno);
  if (::fsync(fd.get()) != 0) return sysError("sync", path, errno);
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return Error();
}

}  // namespace

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ItemTable::ItemTable(std::chrono::nanoseconds sweepEvery) : sweepEvery_(sweepEvery) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(sweepMu_);
    for (;;) {
      // Wakes after sweepEvery_, or at once when the destructor asks to stop.
      sweepCv_.wait_for(lock, stop, sweepEvery_, [] { return false; });
      if (stop.stop_requested()) return;
      Sweep();
    }
  });
}

ItemTable::~ItemTable() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

bool ItemTable::Get(std::string_view key, std::string* value) const {
  int64_t now = Now();
  const Key k{key, hashOf(key)};
  const Shard& s = shardOf(k.hash);
  platform::ReaderLock lock(s.mu);
  auto it = s.items.find(k);
  if (it == s.items.end() || !it->second.live(now)) return false;
  value->assign(it->second.value);
  return true;
}

void ItemTable::put(Map& items, Map::iterator it, std::string_view key, std::string_view value, int64_t expiry) {
  if (it == items.end()) {
    items.emplace(std::string(key), Item{std::string(value), expiry});
  } else {
    it->second.value.assign(value);
    it->second.expiry = expiry;
  }
}

void ItemTable::Set(std::string_view key, std::string_view value, int64_t expiry) {
  const Key k{key, hashOf(key)};
  Shard& s = shardOf(k.hash);
  platform::MutexLock lock(s.mu);
  put(s.items, s.items.find(k), key, value, expiry);
}

bool ItemTable::Create(std::string_view key, std::string_view value, int64_t expiry) {
  int64_t now = Now();
  const Key k{key, hashOf(key)};
  Shard& s = shardOf(k.hash);
  platform::MutexLock lock(s.mu);
  auto it = s.items.find(k);
  if (it != s.items.end() && it->second.live(now)) return false;
  put(s.items, it, key, value, expiry);
  return true;
}

std::vector<std::pair<std::string, Item>> ItemTable::Items() const {
  int64_t now = Now();
  std::vector<std::pair<std::string, Item>> out;
  for (const Shard& s : shards_) {
    platform::ReaderLock lock(s.mu);
    for (const auto& [k, item] : s.items)
      if (item.live(now)) out.emplace_back(k, item);
  }
  return out;
}

std::vector<std::pair<std::string, Item>> ItemTable::ShardItems(size_t shard) const {
  int64_t now = Now();
  std::vector<std::pair<std::string, Item>> out;
  const Shard& s = shards_[shard];
  platform::ReaderLock lock(s.mu);
  for (const auto& [k, item] : s.items)
    if (item.live(now)) out.emplace_back(k, item);
  return out;
}

void ItemTable::Delete(std::string_view key) {
  const Key k{key, hashOf(key)};
  Shard& s = shardOf(k.hash);
  platform::MutexLock lock(s.mu);
  auto it = s.items.find(k);
  if (it != s.items.end()) s.items.erase(it);
}

size_t ItemTable::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    platform::ReaderLock lock(s.mu);
    n += s.items.size();
  }
  return n;
}

void ItemTable::Sweep() {
  int64_t now = Now();
  for (Shard& s : shards_) {
    platform::MutexLock lock(s.mu);
    std::erase_if(s.items, [now](const auto& entry) { return !entry.second.live(now); });
  }
}

void ItemTable::Load(std::vector<SnapshotRecord> records) {
  int64_t now = Now();
  // Sorted into shards first, so that each shard's lock is taken once.
  std::array<std::vector<std::pair<size_t, SnapshotRecord*>>, kShards> byShard;
  for (auto& rec : records) {
    if (rec.expiry != 0 && rec.expiry <= now) continue;  // would count as absent and be swept
    size_t h = hashOf(rec.key);
    byShard[shardIndex(h)].emplace_back(h, &rec);
  }
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    platform::MutexLock lock(s.mu);
    for (auto [h, rec] : byShard[i]) {
      Item item{std::move(rec->value), rec->expiry};
      auto it = s.items.find(Key{rec->key, h});
      if (it == s.items.end()) {
        s.items.emplace(std::move(rec->key), std::move(item));
      } else if (!it->second.live(now)) {
        it->second = std::move(item);
      }
    }
  }
}

Error ItemTable::LoadFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return sysError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::vector<SnapshotRecord> records;
  std::string why;
  if (!DecodeSnapshot(data, &records, &why)) return Error::New("decode " + path + ": " + why);
  Load(std::move(records));
  return Error();
}

Error ItemTable::SaveFile(const std::string& path) const {
  // Encoded shard by shard (see the header); the count and the checksum
  // are filled in once every shard is in.
  SnapshotEncoder enc;
  for (const Shard& s : shards_) {
    platform::ReaderLock lock(s.mu);
    for (const auto& [k, item] : s.items) enc.Add(k, item.value, item.expiry);
  }
  const std::string data = enc.Finish();

  // A symbolic link is followed, so that the file it names is replaced and
  // the link stays.
  std::string target = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool replacing = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return sysError("open", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
    replacing = true;
  } else if (errno != ENOENT) {
    return sysError("stat", path, errno);
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    // No new file can be made beside it (a directory this process may not
    // write): the file itself, where it may be written, is rewritten.
    if (replacing && refusedHere(errno)) return writeInPlace(target, data);
    return sysError("open", temp, errno);
  }
  Fd fd(raw);

  auto fail = [&](std::string_view op) {
    Error err = sysError(op, temp, errno);
    ::close(fd.release());
    ::unlink(temp.c_str());
    return err;
  };
  if (replacing && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("chmod");
  if (!writeAll(fd.get(), data)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) {
    Error err = sysError("close", temp, errno);
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int renameErr = errno;
    ::unlink(temp.c_str());
    // A file that cannot be renamed over (a bind-mounted file: EBUSY) is
    // rewritten where it stands.
    if (replacing && (renameErr == EBUSY || renameErr == EXDEV || refusedHere(renameErr)))
      return writeInPlace(target, data);
    return Error::New("rename " + temp + " " + target + ": " + platform::SysErrorText(renameErr));
  }
  // The rename itself is durable only once the directory is flushed.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return sysError("open", dir, errno);
  if (::fsync(dirFd.get()) != 0) return sysError("sync", dir, errno);
  return Error();
}

}  // namespace storage::cache
