#include "storage/leveldb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <leveldb/write_batch.h>

#include "platform/text.h"
#include "storage/kinds.h"

namespace storage {

namespace {

constexpr int kBloomBitsPerKey = 32;

Error statusError(const leveldb::Status& s) { return Error::New(s.ToString()); }

// Creates every missing directory on the way to path (mode 0755 less the
// umask); LevelDB itself creates only the last one. An element that exists
// but is not a directory is left for LevelDB to report.
Error makeParents(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Error::New("mkdir " + dir + ": " + platform::SysErrorText(errno));
  }
  return Error();
}

// The directories (device, inode) that a store of this process has open.
std::mutex openMu;
std::set<std::pair<dev_t, ino_t>>& openDirs() {
  static std::set<std::pair<dev_t, ino_t>> dirs;
  return dirs;
}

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
    std::lock_guard lock(openMu);
    if (!openDirs().emplace(st.st_dev, st.st_ino).second)
      return Error::New("IO error: lock " + path + "/LOCK: already held by process");
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
    l->registered_ = true;
  }
  l->path_ = path;
  l->filter_.reset(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey));
  if (Error err = l->openEngine(false)) return err;
  *db = std::move(l);
  return Error();
}

Error LevelDB::openEngine(bool reuseLogs) {
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.filter_policy = filter_.get();
  opts.reuse_logs = reuseLogs;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, path_, &raw);
  if (!s.ok()) return statusError(s);
  engine_.reset(raw);
  return Error();
}

Error LevelDB::reopenLocked() {
  engine_.reset();
  Error err = openEngine(false);
  if (!err) {
    writable_ = true;
    lastErr_ = Error();
    return Error();
  }
  // No room for a new log or table: open the engine as it stands, which
  // writes nothing, so that reads go on; every Set reopens again first.
  writable_ = false;
  if (Error readErr = openEngine(true)) lastErr_ = readErr;
  return err;
}

// Close has no failure to report (it drops the engine and the directory's
// entry), so there is nothing for a destructor to lose.
LevelDB::~LevelDB() { (void)Close(); }

Error LevelDB::Close() {
  std::unique_lock lock(mu_);
  engine_.reset();
  closed_ = true;
  if (registered_) {
    std::lock_guard dirs(openMu);
    openDirs().erase({dev_, ino_});
    registered_ = false;
  }
  return Error();
}

Error LevelDB::Get(std::string_view key, Parts ns, std::string* value) {
  std::string name = resolveNamespace(ns);
  std::string k = joinPath({name, key});
  std::shared_lock lock(mu_);
  if (closed_) return ErrClosed;
  if (!engine_) return lastErr_;
  // A read without an explicit snapshot reads the state of the database
  // as of its start, as one taken for it would: a write made while it runs
  // is not seen. Taking and releasing one here would cost two more turns
  // of the engine's lock per read.
  std::string out;
  leveldb::Status s = engine_->Get(leveldb::ReadOptions(), k, &out);
  if (s.IsNotFound()) return ErrNotFound;
  if (!s.ok()) return statusError(s);
  *value = std::move(out);
  return Error();
}

Error LevelDB::Set(std::string_view key, Value value, Parts ns) {
  if (platform::DeferInline()) return ErrWouldBlock;  // the engine may throttle writes by sleeping
  std::string name = resolveNamespace(ns);
  std::string k = joinPath({name, key});
  leveldb::WriteBatch batch;
  if (value)
    batch.Put(k, leveldb::Slice(value->data(), value->size()));
  else
    batch.Delete(k);
  std::lock_guard w(writeMu_);
  Error failed;
  {
    std::shared_lock lock(mu_);
    if (closed_) return ErrClosed;
    if (writable_ && engine_) {
      leveldb::Status s = engine_->Write(leveldb::WriteOptions(), &batch);
      if (s.ok()) return Error();
      failed = statusError(s);
    }
  }
  // The log may end in a torn record now (or did after an earlier failure):
  // start a new one before this or any later write is acknowledged.
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed;
  writable_ = false;
  if (Error err = reopenLocked()) return failed ? failed : err;
  leveldb::Status s = engine_->Write(leveldb::WriteOptions(), &batch);
  if (s.ok()) return Error();
  writable_ = false;
  return statusError(s);
}

Error LevelDB::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  std::string name = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  std::string p = joinPath({name});
  std::string lower = joinPath({p, lim.lower});
  std::string upper = joinPath({p, lim.upper});
  std::string strip = p + "/";

  std::shared_lock lock(mu_);
  if (closed_) return ErrClosed;
  if (!engine_) return lastErr_;
  std::unique_ptr<leveldb::Iterator> it(engine_->NewIterator(leveldb::ReadOptions()));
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

Error LevelDB::Scan(size_t pageSize, const ScanPage& page) {
  pageSize = std::max<size_t>(pageSize, 1);
  std::string last;
  bool first = true;
  std::vector<Record> out;
  for (;;) {
    out.clear();
    {
      std::shared_lock lock(mu_);
      if (closed_) return ErrClosed;
      if (!engine_) return lastErr_;
      std::unique_ptr<leveldb::Iterator> it(engine_->NewIterator(leveldb::ReadOptions()));
      if (first) {
        it->SeekToFirst();
      } else {
        it->Seek(last);
        if (it->Valid() && it->key() == leveldb::Slice(last)) it->Next();
      }
      for (; it->Valid() && out.size() < pageSize; it->Next()) {
        Record r;
        splitComposite(std::string_view(it->key().data(), it->key().size()), '/', &r);
        r.value.assign(it->value().data(), it->value().size());
        last.assign(it->key().data(), it->key().size());
        out.push_back(std::move(r));
      }
      if (!it->status().ok()) return statusError(it->status());
    }
    first = false;
    if (out.empty()) return Error();
    const bool full = out.size() == pageSize;
    if (Error err = page(out)) return err;
    if (!full) return Error();
  }
}

}  // namespace storage
