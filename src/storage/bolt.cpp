#include "storage/bolt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "storage/kinds.h"

namespace storage {

const Error Bolt::ErrBucketNameRequired = Error::New("bucket name required");
const Error Bolt::ErrKeyRequired = Error::New("key required");
const Error Bolt::ErrNotOpen = Error::New("database not open");

namespace {

// Address space reserved for the map. LMDB maps the file read-only and grows
// the file only as pages are written, so this costs no memory or disk; it
// only has to be large enough that the map never fills in normal use.
constexpr size_t kMapSize = size_t{1} << 40;  // 1 TiB
constexpr size_t kMinMapSize = size_t{1} << 30;  // 1 GiB
// Read transactions that may be open at once (one per concurrent Get/List).
constexpr unsigned kMaxReaders = 1024;
constexpr auto kLockRetry = std::chrono::milliseconds(50);

// "open /x/y: no such file or directory"
Error sysError(const char* op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error::New(std::string(op) + " " + path + ": " + msg);
}

Error mdbError(int rc) { return Error::New(mdb_strerror(rc)); }

// The namespace prefix of the encoded key: 4-byte big-endian length, then
// the namespace's bytes.
void appendPrefix(std::string* out, std::string_view ns) {
  uint32_t n = static_cast<uint32_t>(ns.size());
  out->push_back(static_cast<char>(n >> 24));
  out->push_back(static_cast<char>(n >> 16));
  out->push_back(static_cast<char>(n >> 8));
  out->push_back(static_cast<char>(n));
  out->append(ns);
}

MDB_val val(std::string_view s) {
  if (s.empty()) s = "";  // never a null pointer, even for an empty value
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view view(const MDB_val& v) { return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size); }

// Ends a read transaction on every path.
struct ReadTxn {
  MDB_txn* txn = nullptr;
  ~ReadTxn() {
    if (txn) mdb_txn_abort(txn);
  }
};

}  // namespace

Error NewBolt(const std::string& path, std::unique_ptr<DB>* db) {
  std::unique_ptr<Bolt> b;
  Error err = Bolt::Open(path, &b);
  if (err) return err;
  *db = std::move(b);
  return Error();
}

Error Bolt::Open(const std::string& path, std::unique_ptr<Bolt>* db) {
  std::unique_ptr<Bolt> b(new Bolt());

  b->lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (b->lockFd_ < 0) return sysError("open", path, errno);
  for (;;) {
    if (::flock(b->lockFd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sysError("flock", path, errno);
    std::this_thread::sleep_for(kLockRetry);
  }

  // Where address space is limited (RLIMIT_AS, or a sanitizer runtime that
  // holds much of it), the reservation may not fit: halve it until it does,
  // down to kMinMapSize. A failed open leaves an environment only to close.
  int rc = 0;
  for (size_t size = kMapSize;; size /= 2) {
    rc = mdb_env_create(&b->env_);
    if (rc != 0) {
      b->env_ = nullptr;
      return mdbError(rc);
    }
    if ((rc = mdb_env_set_mapsize(b->env_, size)) != 0 || (rc = mdb_env_set_maxreaders(b->env_, kMaxReaders)) != 0)
      return mdbError(rc);
    // MDB_NOTLS: read transactions belong to the call, not to the thread.
    rc = mdb_env_open(b->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc != ENOMEM || size / 2 < kMinMapSize) break;
    mdb_env_close(b->env_);
    b->env_ = nullptr;
  }
  if (rc != 0) return mdbError(rc);
  b->maxKey_ = static_cast<size_t>(mdb_env_get_maxkeysize(b->env_));

  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(b->env_, nullptr, MDB_RDONLY, &txn)) != 0) return mdbError(rc);
  if ((rc = mdb_dbi_open(txn, nullptr, 0, &b->dbi_)) != 0) {
    mdb_txn_abort(txn);
    return mdbError(rc);
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return mdbError(rc);

  *db = std::move(b);
  return Error();
}

Bolt::~Bolt() { closeLocked(); }

void Bolt::closeLocked() {
  if (env_) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the flock
    lockFd_ = -1;
  }
}

bool Bolt::UseGuard::Enter(size_t* slot) {
  static std::atomic<size_t> nextSlot{0};
  thread_local size_t mine = nextSlot.fetch_add(1, std::memory_order_relaxed);
  *slot = mine % counters_.size();
  // Sequentially consistent on both sides: either this call sees closed_,
  // or CloseAndWait sees this call's count and waits for it.
  counters_[*slot].n.fetch_add(1);
  if (closed_.load()) {
    counters_[*slot].n.fetch_sub(1);
    return false;
  }
  return true;
}

void Bolt::UseGuard::Leave(size_t slot) { counters_[slot].n.fetch_sub(1, std::memory_order_release); }

void Bolt::UseGuard::CloseAndWait() {
  closed_.store(true);
  for (auto& c : counters_)
    while (c.n.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// One call inside the store, for the length of a scope.
struct Bolt::Use {
  explicit Use(UseGuard& g) : guard(g), inside(g.Enter(&slot)) {}
  ~Use() {
    if (inside) guard.Leave(slot);
  }
  UseGuard& guard;
  size_t slot = 0;
  bool inside;
};

Error Bolt::Close() {
  std::lock_guard lock(closeMu_);
  guard_.CloseAndWait();
  closeLocked();
  return Error();
}

Error Bolt::Get(std::string_view key, Parts ns, std::string* value) {
  std::string name = resolveNamespace(ns);
  Use use(guard_);
  if (!use.inside || !env_) return ErrNotOpen;
  // Nothing is ever stored in the empty namespace, under the empty key, or
  // under a key too long to store.
  if (name.empty() || key.empty() || 4 + name.size() + key.size() > maxKey_) return ErrNotFound;
  thread_local std::string k;  // reused: a read allocates nothing once grown
  k.clear();
  appendPrefix(&k, name);
  k.append(key);

  ReadTxn t;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) {
    t.txn = nullptr;
    return mdbError(rc);
  }
  MDB_val mk = val(k), mv{};
  rc = mdb_get(t.txn, dbi_, &mk, &mv);
  if (rc == MDB_NOTFOUND) return ErrNotFound;
  if (rc != 0) return mdbError(rc);
  value->assign(view(mv));  // copied before the transaction ends
  return Error();
}

Error Bolt::Set(std::string_view key, Value value, Parts ns) {
  std::string name = resolveNamespace(ns);
  if (name.empty()) return ErrBucketNameRequired;
  if (key.empty()) return ErrKeyRequired;
  Use use(guard_);
  if (!use.inside || !env_) return ErrNotOpen;
  if (4 + name.size() + key.size() > maxKey_) return mdbError(MDB_BAD_VALSIZE);
  std::string k;
  k.reserve(4 + name.size() + key.size());
  appendPrefix(&k, name);
  k.append(key);

  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return mdbError(rc);
  MDB_val mk = val(k);
  MDB_val mv = val(value.value_or(std::string_view()));
  rc = mdb_put(txn, dbi_, &mk, &mv, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return mdbError(rc);
  }
  rc = mdb_txn_commit(txn);  // frees txn on every outcome; flushes to disk
  if (rc != 0) return mdbError(rc);
  return Error();
}

Error Bolt::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  std::string name = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  Use use(guard_);
  if (!use.inside || !env_) return ErrNotOpen;
  if (name.empty() || 4 + name.size() >= maxKey_) return Error();  // never holds a record

  std::string prefix;
  appendPrefix(&prefix, name);
  // Seek to prefix+lower. A lower limit too long for a key is cut to the
  // limit: the seek then lands no later than it should, and the walk below
  // skips what lies before the lower limit.
  std::string seek = prefix;
  seek.append(lim.lower.substr(0, maxKey_ - prefix.size()));

  ReadTxn t;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) {
    t.txn = nullptr;
    return mdbError(rc);
  }
  MDB_cursor* cur = nullptr;
  if ((rc = mdb_cursor_open(t.txn, dbi_, &cur)) != 0) return mdbError(rc);
  MDB_val mk = val(seek), mv{};
  rc = mdb_cursor_get(cur, &mk, &mv, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(cur, &mk, &mv, MDB_NEXT)) {
    std::string_view k = view(mk);
    if (k.substr(0, prefix.size()) != prefix) break;  // past the namespace
    std::string_view bare = k.substr(prefix.size());
    if (bare < lim.lower) continue;
    if (bare > lim.upper) break;
    keys->emplace_back(bare);
  }
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) return mdbError(rc);
  return Error();
}

}  // namespace storage
