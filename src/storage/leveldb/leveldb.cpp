#include "storage/leveldb/leveldb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include <leveldb/write_batch.h>

#include "platform/log.h"
#include "platform/scratch.h"
#include "platform/text.h"

namespace storage::leveldb {

namespace {

constexpr int kBloomBitsPerKey = 32;

// How often reads may try to reopen an engine that could not be opened.
constexpr std::chrono::nanoseconds kRetryInterval = std::chrono::seconds(1);

int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

Error statusError(const ::leveldb::Status& s) { return Error::New(s.ToString()); }

// Creates every missing directory on the way to path (mode 0755 less the
// umask); LevelDB itself creates only the last one. An element that exists
// but is not a directory is left for LevelDB to report.
Error makeParents(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return platform::SysError("mkdir " + dir, errno);
  }
  return Error();
}

// The directories (device, inode) that a store of this process has open,
// under openMu: stores are opened and closed on any thread, and a second
// open of the same directory is refused the way the engine's own lock file
// refuses another process.
platform::Mutex openMu;
std::set<std::pair<dev_t, ino_t>> openDirs GUARDED_BY(openMu);

}  // namespace

Error NewLevelDB(const std::string& path, std::unique_ptr<DB>* db) {
  std::unique_ptr<LevelDB> l;
  Error err = LevelDB::Open(path, &l);
  if (err) return err;
  *db = std::move(l);
  return Error();
}

Error LevelDB::Open(const std::string& path, std::unique_ptr<LevelDB>* db) {
  if (Error err = makeParents(path)) return err;
  std::unique_ptr<LevelDB> l(new LevelDB());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    platform::MutexLock lock(openMu);
    if (!openDirs.emplace(st.st_dev, st.st_ino).second)
      return Error::New("IO error: lock " + path + "/LOCK: already held by process");
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
    l->registered_ = true;
  }
  l->path_ = path;
  l->filter_.reset(::leveldb::NewBloomFilterPolicy(kBloomBitsPerKey));
  {
    platform::MutexLock lock(l->mu_);
    if (Error err = l->openEngine(false)) return err;
  }
  *db = std::move(l);
  return Error();
}

Error LevelDB::openEngine(bool reuseLogs) {
  ::leveldb::Options opts;
  opts.create_if_missing = true;
  opts.filter_policy = filter_.get();
  opts.reuse_logs = reuseLogs;
  ::leveldb::DB* raw = nullptr;
  ::leveldb::Status s = ::leveldb::DB::Open(opts, path_, &raw);
  if (!s.ok()) return statusError(s);
  engine_.reset(raw);
  missing_.store(false, std::memory_order_release);
  return Error();
}

Error LevelDB::whyNotWritable() const {
  // LevelDB opens its lock file for reading and writing, and makes new
  // files (a log, a manifest) in the directory.
  const std::pair<std::string, int> needs[] = {{path_ + "/LOCK", R_OK | W_OK}, {path_, W_OK | X_OK}};
  for (const auto& [file, mode] : needs)
    if (::faccessat(AT_FDCWD, file.c_str(), mode, AT_EACCESS) != 0)
      return platform::SysError("access " + file, errno);
  return Error();
}

void LevelDB::noteFailure(const Error& err) {
  if (failing_) return;
  failing_ = true;
  platform::LogError("leveldb store " + path_ + ": a write failed (" + err.message() +
                     "); writes fail until the engine can be reopened for writing");
}

Error LevelDB::reopenLocked() {
  engine_.reset();
  missing_.store(true, std::memory_order_release);
  Error err = openEngine(false);
  if (!err) {
    writable_ = true;
    lastErr_ = Error();
    if (failing_) platform::Log("leveldb store " + path_ + ": reopened, writes work again");
    failing_ = lost_ = false;
    return Error();
  }
  // No room for a new log or table: open the engine as it stands, which
  // writes nothing, so that reads go on; every Set reopens again first.
  writable_ = false;
  noteFailure(err);
  if (Error readErr = openEngine(true)) {
    lastErr_ = readErr;
    nextRetry_ = steadyNow() + kRetryInterval.count();
    if (!lost_)
      platform::LogError("leveldb store " + path_ + ": the engine cannot be opened (" + readErr.message() +
                         "); every call fails, and reads retry the open once a second");
    lost_ = true;
  }
  return err;
}

void LevelDB::retryOpen() {
  const int64_t now = steadyNow();
  int64_t due = nextRetry_.load();
  if (now < due) return;
  // The open replays the log and may write a table: only the blocking
  // forms get here.
  if (!nextRetry_.compare_exchange_strong(due, now + kRetryInterval.count())) return;  // another read tries
  platform::MutexLock w(writeMu_);
  platform::MutexLock lock(mu_);
  if (!closed_ && !engine_) (void)reopenLocked();
}

bool LevelDB::retryDue() const {
  // Asked before every asynchronous call: no lock, so that the callers'
  // threads share no cache line but the engine's own here.
  if (!missing_.load(std::memory_order_acquire)) return false;
  return steadyNow() >= nextRetry_.load();
}

// Close has no failure to report (it drops the engine and the directory's
// entry), so there is nothing for a destructor to lose.
LevelDB::~LevelDB() { (void)Close(); }

Error LevelDB::Close() {
  platform::MutexLock lock(mu_);
  engine_.reset();
  closed_ = true;
  missing_.store(false, std::memory_order_release);
  if (registered_) {
    platform::MutexLock dirs(openMu);
    openDirs.erase({dev_, ino_});
    registered_ = false;
  }
  return Error();
}

Error LevelDB::read(std::string_view k, std::string* value) const {
  // A read without an explicit snapshot reads the state of the database
  // as of its start, as one taken for it would: a write made while it runs
  // is not seen. Taking and releasing one here would cost two more turns
  // of the engine's lock per read. The engine reads into a buffer of the
  // thread's, so that *value changes only on success and, where it is
  // large enough already, a read allocates nothing.
  struct ValueBuffer;
  platform::ScratchString<ValueBuffer> out;
  ::leveldb::Status s = engine_->Get(::leveldb::ReadOptions(), ::leveldb::Slice(k.data(), k.size()), out.get());
  if (s.IsNotFound()) return ErrNotFound;
  if (!s.ok()) return statusError(s);
  value->assign(*out);
  return Error();
}

Error LevelDB::Get(std::string_view key, Parts ns, std::string* value) { return get(key, ns, value, true); }

void LevelDB::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) {
  done(get(key, ns, value, false));
}

Error LevelDB::get(std::string_view key, Parts ns, std::string* value, bool reopen) {
  std::string buf;
  const std::string_view name = resolveNamespace(ns, &buf);
  // The composite key in a buffer of the thread's: a read allocates nothing.
  // It is held across the reopen below, which borrows no scratch buffer.
  struct KeyBuffer;
  platform::ScratchString<KeyBuffer> k;
  joinPath({name, key}, k.get());
  {
    platform::ReaderLock lock(mu_);
    if (closed_) return ErrClosed;
    if (engine_) return read(*k, value);
  }
  if (reopen) retryOpen();
  platform::ReaderLock lock(mu_);
  if (closed_) return ErrClosed;
  if (!engine_) return lastErr_;
  return read(*k, value);
}

Error LevelDB::Set(std::string_view key, Value value, Parts ns) {
  std::string name = resolveNamespace(ns);
  std::string k = joinPath({name, key});
  ::leveldb::WriteBatch batch;
  if (value)
    batch.Put(k, ::leveldb::Slice(value->data(), value->size()));
  else
    batch.Delete(k);
  platform::MutexLock w(writeMu_);
  return writeLocked(&batch);
}

Error LevelDB::writeLocked(::leveldb::WriteBatch* batch) {
  Error failed;
  {
    platform::ReaderLock lock(mu_);
    if (closed_) return ErrClosed;
    if (writable_ && engine_) {
      ::leveldb::Status s = engine_->Write(::leveldb::WriteOptions(), batch);
      if (s.ok()) return Error();
      failed = statusError(s);
    }
  }
  // The log may end in a torn record now (or did after an earlier failure):
  // start a new one before this or any later write is acknowledged.
  platform::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  writable_ = false;
  if (failed) noteFailure(failed);
  // The engine that is open goes on serving reads: it is closed for a
  // reopen only where the new one could write.
  if (engine_) {
    if (Error why = whyNotWritable()) return failed ? failed : why;
  }
  if (Error err = reopenLocked()) return failed ? failed : err;
  ::leveldb::Status s = engine_->Write(::leveldb::WriteOptions(), batch);
  if (s.ok()) return Error();
  writable_ = false;
  Error err = statusError(s);
  noteFailure(err);
  return err;
}

Error LevelDB::Create(std::string_view key, std::string_view value, Parts ns) {
  Pending one{joinPath({resolveNamespace(ns), key}), value};
  std::vector<Error> errs;
  createAll(std::span<Pending>(&one, 1), &errs);
  return errs[0];
}

void LevelDB::CreateMany(std::span<const Record> records, std::vector<Error>* errs) {
  std::vector<Pending> items;
  items.reserve(records.size());
  for (const Record& r : records) items.push_back(Pending{joinPath({r.ns, r.key}), r.value});
  createAll(items, errs);
}

void LevelDB::createAll(std::span<Pending> items, std::vector<Error>* errs) {
  errs->assign(items.size(), Error());
  ::leveldb::WriteBatch batch;
  std::unordered_set<std::string_view> inBatch;
  std::vector<bool> again(items.size());  // the record came earlier in the batch
  // Writes hold writeMu_ from the check to the write, so nothing comes
  // between them: a Create here and a Set or Create elsewhere never both
  // find the record missing.
  platform::MutexLock w(writeMu_);
  bool missing;
  {
    platform::ReaderLock lock(mu_);
    missing = !closed_ && !engine_;
  }
  if (missing) {
    // The check reads from the engine: one that was lost is opened again
    // first, as a Set would.
    platform::MutexLock lock(mu_);
    if (!closed_ && !engine_) (void)reopenLocked();
  }
  {
    platform::ReaderLock lock(mu_);
    const Error none = closed_ ? ErrClosed : !engine_ ? lastErr_ : Error();
    std::string there;
    for (size_t i = 0; i < items.size(); ++i) {
      Error& err = (*errs)[i];
      if (none) {
        err = none;
      } else if (inBatch.contains(items[i].key)) {
        // Twice in the batch (or two names that clean to one path): the
        // first is created, the later ones find it there.
        again[i] = true;
        err = ErrExists;
      } else if (::leveldb::Status s = engine_->Get(::leveldb::ReadOptions(), items[i].key, &there); s.ok()) {
        err = ErrExists;
      } else if (!s.IsNotFound()) {
        err = statusError(s);
      } else {
        batch.Put(items[i].key, ::leveldb::Slice(items[i].value.data(), items[i].value.size()));
        inBatch.insert(items[i].key);
      }
    }
  }
  if (inBatch.empty()) return;
  // The records put in the batch take its outcome; where it failed, so do
  // those that found themselves in it.
  if (const Error err = writeLocked(&batch)) {
    for (size_t i = 0; i < items.size(); ++i)
      if (!(*errs)[i] || again[i]) (*errs)[i] = err;
  }
}

Error LevelDB::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  return listKeys(ns, limits, keys, true);
}

void LevelDB::ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) {
  done(listKeys(ns, limits, keys, false));
}

Error LevelDB::listKeys(Parts ns, Parts limits, std::vector<std::string>* keys, bool reopen) {
  std::string name = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  std::string p = joinPath({name});
  std::string lower = joinPath({p, lim.lower});
  std::string upper = joinPath({p, lim.upper});

  {
    platform::ReaderLock lock(mu_);
    if (closed_) return ErrClosed;
    if (engine_) return list(p, lower, upper, keys);
  }
  if (reopen) retryOpen();
  platform::ReaderLock lock(mu_);
  if (closed_) return ErrClosed;
  if (!engine_) return lastErr_;
  return list(p, lower, upper, keys);
}

Error LevelDB::list(const std::string& p, const std::string& lower, const std::string& upper,
                    std::vector<std::string>* keys) const {
  const std::string strip = p + "/";
  std::unique_ptr<::leveldb::Iterator> it(engine_->NewIterator(::leveldb::ReadOptions()));
  for (it->Seek(p); it->Valid(); it->Next()) {
    std::string_view k(it->key().data(), it->key().size());
    if (!k.starts_with(p)) break;  // past the prefix range
    if (k < lower) continue;
    if (k > upper) break;
    if (k.starts_with(strip)) k.remove_prefix(strip.size());
    keys->emplace_back(k);
  }
  if (!it->status().ok()) return statusError(it->status());
  return Error();
}

Error LevelDB::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  bool missing;
  {
    platform::ReaderLock lock(mu_);
    missing = !closed_ && !engine_;
  }
  if (missing) retryOpen();
  return ScanInOrder(pageSize, [&](bool first, size_t n, std::string* last, std::vector<Record>* out) -> Error {
    platform::ReaderLock lock(mu_);
    if (closed_) return ErrClosed;
    if (!engine_) return lastErr_;
    std::unique_ptr<::leveldb::Iterator> it(engine_->NewIterator(::leveldb::ReadOptions()));
    if (first) {
      it->SeekToFirst();
    } else {
      it->Seek(*last);
      if (it->Valid() && it->key() == ::leveldb::Slice(*last)) it->Next();
    }
    for (; it->Valid() && out->size() < n; it->Next()) {
      Record r;
      splitComposite(std::string_view(it->key().data(), it->key().size()), '/', &r);
      last->assign(it->key().data(), it->key().size());
      if (!r.ns.starts_with(under)) continue;
      r.value.assign(it->value().data(), it->value().size());
      out->push_back(std::move(r));
    }
    if (!it->status().ok()) return statusError(it->status());
    return Error();
  }, page);
}

}  // namespace storage::leveldb
