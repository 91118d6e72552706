#include "storage/cache/items.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include "platform/text.h"
#include "storage/probe.h"

namespace storage::cache {

using platform::Error;

namespace {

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

std::atomic<uint64_t> tempCounter{0};

// A refusal of the directory rather than of the disk: the file itself may
// still be writable.
bool refusedHere(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Writes a snapshot into a file as it is encoded, counting progress as it
// goes. Each write call takes at most kWriteCall bytes, and every kPiece
// bytes are handed to the disk at once (sync_file_range) while the piece
// before them is waited for: dirty pages never pile up for the final fsync,
// which so has at most two pieces left to flush, and the disk works while
// the next piece is encoded. A slow disk therefore shows up as progress
// that comes slowly, not as one call that takes long.
class SnapshotFile {
 public:
  static constexpr size_t kWriteCall = 256 << 10;
  static constexpr size_t kPiece = 8 << 20;

  SnapshotFile(int fd, std::atomic<uint64_t>* progress) : fd_(fd), progress_(progress) {}

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::write(fd_, data.data(), std::min(data.size(), kWriteCall));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      if (w == 0) {
        errno = EIO;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(w));
      size_ += static_cast<size_t>(w);
      progress_->fetch_add(1, std::memory_order_relaxed);
      if (size_ - started_ >= kPiece) writeBack();
    }
    return true;
  }
  // Puts bytes at an offset already written (the header's count).
  bool WriteAt(size_t offset, std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(w));
      offset += static_cast<size_t>(w);
    }
    return true;
  }
  size_t size() const { return size_; }

 private:
  // Advice only: a file system without it loses nothing, and an error of
  // the disk is reported by the fsync that ends every snapshot.
  void writeBack() {
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(size_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    if (started_ > waited_)
      (void)::sync_file_range(fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    progress_->fetch_add(1, std::memory_order_relaxed);
    waited_ = started_;
    started_ = size_;
  }

  int fd_;
  std::atomic<uint64_t>* progress_;
  size_t size_ = 0;
  size_t started_ = 0;  // writeback asked for up to here
  size_t waited_ = 0;   // and waited for up to here
};

}  // namespace

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ItemTable::ItemTable(std::chrono::nanoseconds sweepEvery) : sweepEvery_(sweepEvery) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    platform::UniqueLock lock(sweepMu_);
    for (;;) {
      // Wakes after sweepEvery_, or at once when the destructor asks to stop.
      sweepCv_.wait_for(lock.native(), stop, sweepEvery_, [] { return false; });
      if (stop.stop_requested()) return;
      Sweep();
    }
  });
}

ItemTable::~ItemTable() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

uint64_t ItemTable::hashOf(std::string_view s) {
  uint64_t h = std::hash<std::string_view>{}(s);
  // A final mix, so that the shard (high bits) and the slot (low bits) do
  // not depend on each other.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

ItemTable::RecPtr ItemTable::makeRec(std::string_view key, std::string_view value, int64_t expiry) {
  if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) throw std::length_error("cache item over 4 GiB");
  void* mem = std::malloc(sizeof(Rec) + key.size() + value.size());
  if (!mem) throw std::bad_alloc();
  RecPtr r(new (mem) Rec{expiry, static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size())});
  if (!key.empty()) std::memcpy(r->bytes(), key.data(), key.size());
  if (!value.empty()) std::memcpy(r->bytes() + key.size(), value.data(), value.size());
  return r;
}

const ItemTable::Slot* ItemTable::Shard::find(uint64_t h, std::string_view key) const {
  return ProbeFind(slots, h, [&](const Rec& r) { return r.keyLen == key.size() && r.key() == key; });
}

ItemTable::Slot* ItemTable::Shard::find(uint64_t h, std::string_view key) {
  return const_cast<Slot*>(static_cast<const Shard*>(this)->find(h, key));
}

void ItemTable::Shard::reserveOne() {
  if ((used + 1) * 4 <= slots.size() * 3) return;
  ++moves;
  ProbeGrow(&slots);
}

void ItemTable::Shard::put(Slot* slot, uint64_t h, std::string_view key, std::string_view value, int64_t expiry) {
  Rec* r = slot->rec.get();
  if (r && r->valLen == value.size()) {  // the block fits: no new allocation
    if (!value.empty()) std::memcpy(r->bytes() + r->keyLen, value.data(), value.size());
    r->expiry = expiry;
    return;
  }
  if (!r) {
    ++used;
    slot->hash = static_cast<uint32_t>(h);
  }
  slot->rec = makeRec(key, value, expiry);
}

void ItemTable::Shard::erase(Slot* slot) {
  // Backward shift: every later item of the run that may sit in the hole
  // (its home slot lies cyclically outside (hole, its position]) moves into
  // it, so that no lookup stops short of it.
  const size_t mask = slots.size() - 1;
  size_t hole = static_cast<size_t>(slot - slots.data());
  slots[hole].rec.reset();
  --used;
  ++moves;
  for (size_t i = (hole + 1) & mask; slots[i].rec; i = (i + 1) & mask) {
    size_t home = slots[i].hash & mask;
    if (((i - home) & mask) < ((i - hole) & mask)) continue;  // home lies in (hole, i]: it stays
    slots[hole] = std::move(slots[i]);
    hole = i;
  }
}

bool ItemTable::Get(std::string_view key, std::string* value) const {
  int64_t now = Now();
  const uint64_t h = hashOf(key);
  const Shard& s = shardOf(h);
  platform::ReaderLock lock(s.mu);
  if (s.slots.empty()) return false;
  const Rec* r = s.find(h, key)->rec.get();
  if (!r || !r->live(now)) return false;
  value->assign(r->value());
  return true;
}

void ItemTable::Set(std::string_view key, std::string_view value, int64_t expiry) {
  const uint64_t h = hashOf(key);
  Shard& s = shardOf(h);
  WriteLock lock(s);
  s.reserveOne();
  s.put(s.find(h, key), h, key, value, expiry);
}

bool ItemTable::Create(std::string_view key, std::string_view value, int64_t expiry) {
  int64_t now = Now();
  const uint64_t h = hashOf(key);
  Shard& s = shardOf(h);
  WriteLock lock(s);
  s.reserveOne();
  Slot* slot = s.find(h, key);
  if (slot->rec && slot->rec->live(now)) return false;
  s.put(slot, h, key, value, expiry);
  return true;
}

bool ItemTable::Delete(std::string_view key) {
  const uint64_t h = hashOf(key);
  Shard& s = shardOf(h);
  WriteLock lock(s);
  if (s.slots.empty()) return false;
  Slot* slot = s.find(h, key);
  if (!slot->rec) return false;
  s.erase(slot);
  return true;
}

std::vector<std::pair<std::string, Item>> ItemTable::Items() const {
  std::vector<std::pair<std::string, Item>> out;
  for (size_t i = 0; i < kShards; ++i) {
    auto items = ShardItems(i);
    if (out.empty()) {
      out = std::move(items);
    } else {
      out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
  }
  return out;
}

std::vector<std::pair<std::string, Item>> ItemTable::ShardItems(size_t shard) const {
  int64_t now = Now();
  std::vector<std::pair<std::string, Item>> out;
  const Shard& s = shards_[shard];
  platform::ReaderLock lock(s.mu);
  for (const Slot& slot : s.slots) {
    const Rec* r = slot.rec.get();
    if (r && r->live(now)) out.emplace_back(std::string(r->key()), Item{std::string(r->value()), r->expiry});
  }
  return out;
}

size_t ItemTable::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    platform::ReaderLock lock(s.mu);
    n += s.used;
  }
  return n;
}

void ItemTable::Sweep() {
  int64_t now = Now();
  for (Shard& s : shards_) {
    WriteLock lock(s);
    // An erase may move a later item into the slot just emptied, so the
    // slot is looked at again before going on; an item moved from past the
    // end of the table to its start may be looked at twice, which is only
    // another check.
    for (size_t i = 0; i < s.slots.size();) {
      Slot& slot = s.slots[i];
      if (slot.rec && !slot.rec->live(now)) {
        s.erase(&slot);
        continue;
      }
      ++i;
    }
  }
}

void ItemTable::Load(std::vector<SnapshotRecord> records) {
  int64_t now = Now();
  // Sorted into shards first, so that each shard's lock is taken once.
  std::array<std::vector<std::pair<uint64_t, SnapshotRecord*>>, kShards> byShard;
  for (auto& rec : records) {
    if (rec.expiry != 0 && rec.expiry <= now) continue;  // would count as absent and be swept
    uint64_t h = hashOf(rec.key);
    byShard[shardIndex(h)].emplace_back(h, &rec);
  }
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    WriteLock lock(s);
    for (auto [h, rec] : byShard[i]) {
      s.reserveOne();
      Slot* slot = s.find(h, rec->key);
      if (!slot->rec || !slot->rec->live(now)) s.put(slot, h, rec->key, rec->value, rec->expiry);
    }
    // Each record's bytes are in the table now: let go of the copies as
    // the load goes, not all at its end.
    for (auto [h, rec] : byShard[i]) *rec = SnapshotRecord();
  }
}

Error ItemTable::LoadFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return platform::SysError("open " + path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return platform::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::SysError("read " + path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::vector<SnapshotRecord> records;
  std::string why;
  if (!DecodeSnapshot(data, &records, &why)) return Error::New("decode " + path + ": " + why);
  Load(std::move(records));
  return Error();
}

Error ItemTable::writeSnapshot(int fd, const std::string& name, bool inPlace) const {
  SnapshotFile file(fd, &saveProgress_);
  SnapshotEncoder enc;
  std::string piece;
  // Encoded shard by shard (see the header), the count and the checksum
  // filled in once every shard is in. A shard is read in steps of
  // snapshotStep_ slots, its lock held for one step at a time, so that a writer of the
  // shard (a request, while a timed snapshot runs) waits for one step at
  // most, not for the whole shard. Between steps items keep their slots,
  // unless the shard grows or loses an item (both move items, and count in
  // moves): then what was encoded of the shard is dropped and it is read
  // again from its first slot, in one step once it has moved kRestarts
  // times. So every item that was in the shard when its reading began, and
  // is still there, is encoded exactly once.
  constexpr int kRestarts = 3;
  const size_t kStep = snapshotStep_;
  // The items lie wherever the allocator put them: each is asked for a few
  // slots ahead, so that reading them waits on memory bandwidth, not on one
  // cache miss after another.
  constexpr size_t kAhead = 16;
  for (const Shard& s : shards_) {
    const SnapshotEncoder::Mark start = enc.Here();
    for (int restarts = 0;; ++restarts) {
      const size_t step = restarts < kRestarts ? kStep : SIZE_MAX;
      bool moved = false;
      uint64_t moves = 0;
      for (size_t at = 0;;) {
        // Writers waiting for the shard go first (a bounded wait: under a
        // stream of writers the snapshot still moves on).
        for (int spins = 0; at > 0 && spins < 1000 && s.waiting.load(std::memory_order_relaxed) > 0; ++spins)
          std::this_thread::yield();
        platform::ReaderLock lock(s.mu);
        if (at == 0) {
          moves = s.moves;
        } else if (s.moves != moves) {
          moved = true;
          break;
        }
        const size_t n = s.slots.size();
        const size_t end = n - at > step ? at + step : n;
        for (size_t i = at; i < end; ++i) {
          if (i + kAhead < n) __builtin_prefetch(s.slots[i + kAhead].rec.get());
          if (const Rec* r = s.slots[i].rec.get()) enc.Add(r->key(), r->value(), r->expiry);
        }
        at = end;
        if (at >= n) break;
      }
      if (!moved) break;
      enc.Rewind(start);
    }
    saveProgress_.fetch_add(1, std::memory_order_relaxed);
    if (enc.Buffered() < SnapshotFile::kPiece) continue;
    enc.Drain(&piece);
    if (!file.Write(piece)) return platform::SysError("write " + name, errno);
  }
  std::string count, trailer;
  enc.FinishStream(&piece, &count, &trailer);
  if (!file.Write(piece) || !file.Write(trailer) || !file.WriteAt(SnapshotEncoder::kCountOffset, count))
    return platform::SysError("write " + name, errno);
  if (inPlace && ::ftruncate(fd, static_cast<off_t>(file.size())) != 0) return platform::SysError("truncate " + name, errno);
  if (::fsync(fd) != 0) return platform::SysError("sync " + name, errno);
  return Error();
}

Error ItemTable::writeInPlace(const std::string& path) const {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return platform::SysError("open " + path, errno);
  if (Error err = writeSnapshot(fd.get(), path, true)) return err;
  if (::close(fd.release()) != 0) return platform::SysError("close " + path, errno);
  return Error();
}

Error ItemTable::SaveFile(const std::string& path) const {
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
    if (S_ISDIR(st.st_mode)) return platform::SysError("open " + path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
    replacing = true;
  } else if (errno != ENOENT) {
    return platform::SysError("stat " + path, errno);
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir + "/" + TempPrefix(base) + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    // No new file can be made beside it (a directory this process may not
    // write): the file itself, where it may be written, is rewritten.
    if (replacing && refusedHere(errno)) return writeInPlace(target);
    return platform::SysError("open " + temp, errno);
  }
  Fd fd(raw);

  auto discard = [&](Error err) {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(temp.c_str());
    return err;
  };
  if (replacing && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return discard(platform::SysError("chmod " + temp, errno));
  if (Error err = writeSnapshot(fd.get(), temp, false)) return discard(err);
  if (::close(fd.release()) != 0) return discard(platform::SysError("close " + temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int renameErr = errno;
    ::unlink(temp.c_str());
    // A file that cannot be renamed over (a bind-mounted file: EBUSY) is
    // rewritten where it stands.
    if (replacing && (renameErr == EBUSY || renameErr == EXDEV || refusedHere(renameErr))) return writeInPlace(target);
    return Error::New("rename " + temp + " " + target + ": " + platform::SysErrorText(renameErr));
  }
  // The rename itself is durable only once the directory is flushed.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return platform::SysError("open " + dir, errno);
  if (::fsync(dirFd.get()) != 0) return platform::SysError("sync " + dir, errno);
  return Error();
}

std::string TempPrefix(std::string_view base) { return "." + std::string(base) + ".tmp-"; }

}  // namespace storage::cache
