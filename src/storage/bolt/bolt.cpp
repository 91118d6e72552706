#include "storage/bolt/bolt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/read_mostly.h"
#include "platform/text.h"

namespace storage::bolt {

const Error Bolt::ErrBucketNameRequired = Error::New("bucket name required");
const Error Bolt::ErrKeyRequired = Error::New("key required");

namespace {

// Address space reserved for the map. LMDB maps the file read-only and grows
// the file only as pages are written, so this costs no memory or disk; it
// only has to be large enough that the map never fills in normal use.
constexpr size_t kMapSize = size_t{1} << 40;  // 1 TiB
constexpr size_t kMinMapSize = size_t{1} << 30;  // 1 GiB
// Read transactions that may be open at once (one per concurrent Get/List,
// and the idle ones that Gets keep for reuse, at most Bolt::kReaderSlots).
constexpr unsigned kMaxReaders = 1024;
constexpr auto kLockRetry = std::chrono::milliseconds(50);

Error mdbError(int rc) { return Error::New(mdb_strerror(rc)); }

// The encoded key: the namespace's 4-byte big-endian length, the
// namespace's bytes, then the key's (none: the namespace's prefix), written
// at p, which has room for 4 + ns.size() + key.size() bytes.
void putKey(char* p, std::string_view ns, std::string_view key) {
  platform::PutBytes(platform::PutBytes(platform::PutU32BE(p, static_cast<uint32_t>(ns.size())), ns), key);
}
// The same into *out, replacing its content.
void encodeKey(std::string_view ns, std::string_view key, std::string* out) {
  out->resize(4 + ns.size() + key.size());
  putKey(out->data(), ns, key);
}

MDB_val val(std::string_view s) {
  if (s.empty()) s = "";  // never a null pointer, even for an empty value
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view view(const MDB_val& v) { return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size); }

// A read transaction, ended on every path.
struct ReadTxn {
  MDB_txn* txn = nullptr;
  ReadTxn() = default;
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn() {
    if (txn) mdb_txn_abort(txn);
  }
  Error begin(MDB_env* env) {
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc == 0) return Error();
    txn = nullptr;
    return mdbError(rc);
  }
};

// A cursor over the database in a read transaction of its own, both ended
// on every path (the cursor first, as LMDB wants for read transactions).
struct ReadCursor {
  ReadTxn t;
  MDB_cursor* cur = nullptr;
  ~ReadCursor() {
    if (cur) mdb_cursor_close(cur);
  }
  Error open(MDB_env* env, MDB_dbi dbi) {
    if (Error err = t.begin(env)) return err;
    if (int rc = mdb_cursor_open(t.txn, dbi, &cur); rc != 0) {
      cur = nullptr;
      return mdbError(rc);
    }
    return Error();
  }
};


// The check of an existing file before LMDB maps it. LMDB trusts its file:
// a page number past the end of a truncated file is a SIGBUS, a wild one in
// a damaged page a SIGSEGV or an assertion, all of which end the process.
// So the file is read with pread (which a short file cannot fault) and held
// against what its meta pages claim; LMDB keeps no checksums, so damage to
// keys and values inside pages, and any that keeps the structure sound,
// cannot be seen here.
//
// On-disk layout (64-bit LMDB, data version 1): every page starts with a
// 16-byte header, page number (8), pad (2), flags (2), then lower and upper
// free-space bounds (2 + 2; an overflow page's page count, 4, instead).
// Pages 0 and 1 are meta pages; their MDB_meta, after the header:
//   magic u32 0xBEEFC0DE, version u32, address (8), map size (8),
//   two database records of 48 bytes (free pages, then the main database):
//     pad u32 (in the first: the page size), flags u16, depth u16,
//     branch, leaf and overflow page counts, entries, root page (8 each)
//   last page number (8), transaction id (8).
// The meta page with the larger transaction id is the current one. A
// branch or leaf page holds an array of 2-byte node offsets; a node is
// lo u16, hi u16, flags u16, key size u16, then the key (and, in a leaf, the
// value, or an overflow page number when flags has F_BIGDATA). A branch
// node's child page number is lo | hi << 16 | flags << 32.
namespace filecheck {

constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr size_t kPageHeader = 16;
constexpr size_t kMetaSize = 136;
constexpr size_t kNodeHeader = 8;
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08;
constexpr uint16_t kBigData = 0x01;
constexpr uint64_t kNoPage = ~uint64_t{0};
constexpr unsigned kMaxDepth = 64;

template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Meta {
  uint32_t psize = 0;
  uint64_t lastPage = 0, txnid = 0;
  struct Tree {
    uint16_t depth;
    uint64_t root;
  } trees[2]{};
};

// The meta record of page n (n is 0 or 1); empty reason when it is sane.
std::string readMeta(const char* page, uint64_t n, Meta* m) {
  std::string which = "meta page " + std::to_string(n);
  if (load<uint64_t>(page) != n || !(load<uint16_t>(page + 10) & kMeta)) return which + " has no meta page header";
  const char* meta = page + kPageHeader;
  if (load<uint32_t>(meta) != kMagic) return which + " has a bad magic number (not an LMDB file)";
  if (load<uint32_t>(meta + 4) != kDataVersion)
    return which + " has an unknown data version " + std::to_string(load<uint32_t>(meta + 4));
  m->psize = load<uint32_t>(meta + 24);
  m->lastPage = load<uint64_t>(meta + 120);
  m->txnid = load<uint64_t>(meta + 128);
  for (int t = 0; t < 2; ++t) {
    m->trees[t].depth = load<uint16_t>(meta + 24 + 48 * t + 6);
    m->trees[t].root = load<uint64_t>(meta + 24 + 48 * t + 40);
  }
  if (m->psize < 512 || m->psize > 65536 || (m->psize & (m->psize - 1)) != 0)
    return which + " has a bad page size " + std::to_string(m->psize);
  if (m->lastPage < 1) return which + " names no pages";
  for (const auto& tree : m->trees) {
    if (tree.root == kNoPage) continue;
    if (tree.root < 2 || tree.root > m->lastPage) return which + " names a root page outside the file";
    if (tree.depth == 0 || tree.depth > kMaxDepth) return which + " has a bad tree depth";
  }
  return "";
}

class Walker {
 public:
  Walker(int fd, const Meta& m) : fd_(fd), m_(m), seen_(m.lastPage + 1, false), page_(m.psize, '\0') {}

  // Empty when every page of the tree is sound.
  // freeList: the values are lists of page numbers (a count, then the
  // numbers, 8 bytes each), which must name pages of the file.
  std::string Tree(const Meta::Tree& t, bool freeList) {
    freeList_ = freeList;
    if (t.root == kNoPage) return "";
    return walk(t.root, t.depth);
  }

 private:
  std::string readPage(uint64_t n, std::string* into) {
    into->resize(m_.psize);
    ssize_t got = ::pread(fd_, into->data(), m_.psize, static_cast<off_t>(n * m_.psize));
    if (got != static_cast<ssize_t>(m_.psize)) return "page " + std::to_string(n) + " cannot be read";
    if (load<uint64_t>(into->data()) != n) return "page " + std::to_string(n) + " does not carry its own number";
    return "";
  }

  std::string walk(uint64_t n, unsigned depth) {
    std::string here = "page " + std::to_string(n);
    if (n < 2 || n > m_.lastPage) return "a page number outside the file";
    if (seen_[n]) return here + " is reached twice";
    seen_[n] = true;
    std::string page;
    if (std::string why = readPage(n, &page); !why.empty()) return why;
    const char* p = page.data();
    uint16_t flags = load<uint16_t>(p + 10);
    uint16_t lower = load<uint16_t>(p + 12), upper = load<uint16_t>(p + 14);
    bool branch = flags == kBranch;
    if (!branch && flags != kLeaf) return here + " has bad flags";
    if (branch != (depth > 1)) return here + " lies at the wrong depth";
    if (lower < kPageHeader || upper < lower || upper > m_.psize || (lower - kPageHeader) % 2 != 0)
      return here + " has bad free-space bounds";
    size_t count = (lower - kPageHeader) / 2;
    if (branch && count == 0) return here + " is an empty branch";
    for (size_t i = 0; i < count; ++i) {
      size_t off = load<uint16_t>(p + kPageHeader + 2 * i);
      if (off < upper || off + kNodeHeader > m_.psize) return here + " has a node outside the page";
      const char* node = p + off;
      uint64_t lo = load<uint16_t>(node), hi = load<uint16_t>(node + 2);
      uint16_t nflags = load<uint16_t>(node + 4), ksize = load<uint16_t>(node + 6);
      size_t end = off + kNodeHeader + ksize;
      if (end > m_.psize) return here + " has a key outside the page";
      if (branch) {
        uint64_t child = lo | hi << 16 | uint64_t{nflags} << 32;
        if (std::string why = walk(child, depth - 1); !why.empty()) return why;
        continue;
      }
      uint64_t dsize = lo | hi << 16;
      if (nflags & ~kBigData) return here + " has a node of a kind this store never writes";
      if (!(nflags & kBigData)) {
        if (end + dsize > m_.psize) return here + " has a value outside the page";
        if (freeList_ && !pageList(std::string_view(node + kNodeHeader + ksize, dsize)))
          return here + " holds a bad list of free pages";
        continue;
      }
      if (end + 8 > m_.psize) return here + " has a value outside the page";
      if (std::string why = overflow(load<uint64_t>(node + kNodeHeader + ksize), dsize); !why.empty()) return why;
    }
    return "";
  }

  std::string overflow(uint64_t n, uint64_t dsize) {
    std::string here = "overflow page " + std::to_string(n);
    if (n < 2 || n > m_.lastPage) return "a page number outside the file";
    if (std::string why = readPage(n, &page_); !why.empty()) return why;
    uint32_t pages = load<uint32_t>(page_.data() + 12);
    if (load<uint16_t>(page_.data() + 10) != kOverflow || pages == 0 || n + pages - 1 > m_.lastPage ||
        uint64_t{pages} * m_.psize - kPageHeader < dsize)
      return here + " does not match its value";
    for (uint64_t i = n; i < n + pages; ++i) {
      if (seen_[i]) return here + " is reached twice";
      seen_[i] = true;
    }
    if (freeList_) {
      std::string value(dsize, '\0');
      if (::pread(fd_, value.data(), dsize, static_cast<off_t>(n * m_.psize + kPageHeader)) !=
              static_cast<ssize_t>(dsize) ||
          !pageList(value))
        return here + " holds a bad list of free pages";
    }
    return "";
  }

  bool pageList(std::string_view v) const {
    if (v.size() < 8 || v.size() % 8 != 0) return false;
    uint64_t n = load<uint64_t>(v.data());
    if (n != v.size() / 8 - 1) return false;
    for (uint64_t i = 1; i <= n; ++i) {
      uint64_t pg = load<uint64_t>(v.data() + 8 * i);
      if (pg < 2 || pg > m_.lastPage) return false;
    }
    return true;
  }

  int fd_;
  const Meta& m_;
  std::vector<bool> seen_;
  std::string page_;
  bool freeList_ = false;
};

// Empty when the file at fd can be handed to LMDB.
std::string Check(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return "stat: " + platform::SysErrorText(errno);
  if (st.st_size == 0) return "";  // a new file: LMDB writes its meta pages
  // Both meta pages sit in the first two pages; page sizes are at most 64 KiB.
  std::string head(2 * 65536, '\0');
  ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got < static_cast<ssize_t>(kPageHeader + kMetaSize)) return "too short for an LMDB file";
  Meta m0, m1;
  if (std::string why = readMeta(head.data(), 0, &m0); !why.empty()) return why;
  if (got < static_cast<ssize_t>(2 * m0.psize)) return "too short for its two meta pages";
  if (std::string why = readMeta(head.data() + m0.psize, 1, &m1); !why.empty()) return why;
  if (m1.psize != m0.psize) return "the meta pages disagree on the page size";
  const Meta& m = m1.txnid > m0.txnid ? m1 : m0;
  uint64_t need = (m.lastPage + 1) * m.psize;
  if (m.lastPage > (uint64_t{1} << 40) / m.psize || static_cast<uint64_t>(st.st_size) < need)
    return "the file is " + std::to_string(st.st_size) + " bytes, but its meta page names " +
           std::to_string(m.lastPage + 1) + " pages of " + std::to_string(m.psize) + " bytes (truncated?)";
  Walker w(fd, m);
  if (std::string why = w.Tree(m.trees[1], false); !why.empty()) return why;
  if (std::string why = w.Tree(m.trees[0], true); !why.empty()) return "in the free-page list: " + why;
  return "";
}

}  // namespace filecheck

}  // namespace

Error NewBolt(const std::string& path, std::unique_ptr<DB>* db) {
  std::unique_ptr<Bolt> b;
  Error err = Bolt::Open(path, &b);
  if (err) return err;
  *db = std::move(b);
  return Error();
}

Error Bolt::Open(const std::string& path, std::unique_ptr<Bolt>* db, bool waitForLock) {
  std::unique_ptr<Bolt> b(new Bolt());
  const std::string lockFile = path + "-lock";
  struct stat st{};
  bool hadFile = ::stat(path.c_str(), &st) == 0;
  bool hadLock = ::stat(lockFile.c_str(), &st) == 0;
  // A refused file leaves behind nothing that this open created. The
  // names go while the flock is still held, so that they are never those of
  // a next opener.
  auto refuse = [&](Error err) {
    if (!hadLock) ::unlink(lockFile.c_str());
    if (!hadFile) ::unlink(path.c_str());
    b->release();
    return err;
  };
  // LMDB's own errors, with the file they concern.
  auto engineError = [&](int rc) {
    if (rc == EACCES || rc == EPERM || rc == EROFS) return refuse(platform::SysError("open " + lockFile, rc));
    return refuse(Error::New("open " + path + ": " + platform::LowerFirst(mdb_strerror(rc))));
  };

  b->lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (b->lockFd_ < 0) return platform::SysError("open " + path, errno);
  for (;;) {
    if (::flock(b->lockFd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return refuse(platform::SysError("flock " + path, errno));
    if (!waitForLock) {
      ::close(b->lockFd_);  // nothing of this open is removed: the file is another's
      b->lockFd_ = -1;
      return Error::New("bolt: " + path + " is in use by another process (flock on " + path + " is held)");
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  if (std::string why = filecheck::Check(b->lockFd_); !why.empty())
    return refuse(Error::New("bolt: " + path + " is not a sound LMDB file: " + why));

  // Where address space is limited (RLIMIT_AS, or a sanitizer runtime that
  // holds much of it), the reservation may not fit: halve it until it does,
  // down to kMinMapSize. A failed open leaves an environment only to close.
  int rc = 0;
  for (size_t size = kMapSize;; size /= 2) {
    rc = mdb_env_create(&b->env_);
    if (rc != 0) {
      b->env_ = nullptr;
      return engineError(rc);
    }
    if ((rc = mdb_env_set_mapsize(b->env_, size)) != 0 || (rc = mdb_env_set_maxreaders(b->env_, kMaxReaders)) != 0)
      return engineError(rc);
    // MDB_NOTLS: read transactions belong to the call, not to the thread.
    rc = mdb_env_open(b->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc != ENOMEM || size / 2 < kMinMapSize) break;
    mdb_env_close(b->env_);
    b->env_ = nullptr;
  }
  if (rc != 0) return engineError(rc);
  b->maxKey_ = static_cast<size_t>(mdb_env_get_maxkeysize(b->env_));

  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(b->env_, nullptr, MDB_RDONLY, &txn)) != 0) return engineError(rc);
  if ((rc = mdb_dbi_open(txn, nullptr, 0, &b->dbi_)) != 0) {
    mdb_txn_abort(txn);
    return engineError(rc);
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return engineError(rc);

  *db = std::move(b);
  return Error();
}

Bolt::~Bolt() { release(); }

void Bolt::release() {
  if (env_) {
    // The idle read transactions end before their environment.
    for (ReaderSlot& r : readers_)
      if (MDB_txn* txn = r.idle.exchange(nullptr)) mdb_txn_abort(txn);
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the flock
    lockFd_ = -1;
  }
}

Error Bolt::Close() {
  release();
  return Error();
}

Bolt::ReaderSlot& Bolt::readerSlot() { return readers_[platform::ThreadNumber() % kReaderSlots]; }

Error Bolt::takeReader(ReaderSlot& slot, MDB_txn** txn) {
  if (MDB_txn* idle = slot.idle.exchange(nullptr, std::memory_order_acquire)) {
    int rc = mdb_txn_renew(idle);
    if (rc == 0) {
      *txn = idle;
      return Error();
    }
    mdb_txn_abort(idle);
    return mdbError(rc);
  }
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, txn); rc != 0) {
    *txn = nullptr;
    return mdbError(rc);
  }
  return Error();
}

void Bolt::giveReader(ReaderSlot& slot, MDB_txn* txn) {
  mdb_txn_reset(txn);
  if (MDB_txn* other = slot.idle.exchange(txn, std::memory_order_acq_rel)) mdb_txn_abort(other);
}

Error Bolt::Get(std::string_view key, Parts ns, std::string* value) {
  std::string buf;
  const std::string_view name = resolveNamespace(ns, &buf);
  if (!env_) return ErrClosed;
  // Nothing is ever stored in the empty namespace, under the empty key, or
  // under a key too long to store.
  const size_t n = 4 + name.size() + key.size();
  if (name.empty() || key.empty() || n > maxKey_) return ErrNotFound;
  // The key on the stack: LMDB's limit (511 bytes as Debian builds it)
  // keeps it short; a build with a larger limit takes the heap for keys
  // longer than the buffer.
  char stack[512];
  std::string heap;
  char* k = n <= sizeof stack ? stack : (heap.resize(n), heap.data());
  putKey(k, name, key);

  ReaderSlot& slot = readerSlot();
  MDB_txn* txn = nullptr;
  if (Error err = takeReader(slot, &txn)) return err;
  MDB_val mk{n, k}, mv{};
  int rc = mdb_get(txn, dbi_, &mk, &mv);
  if (rc == 0) value->assign(view(mv));  // copied before the transaction ends
  giveReader(slot, txn);
  if (rc == MDB_NOTFOUND) return ErrNotFound;
  if (rc != 0) return mdbError(rc);
  return Error();
}

Error Bolt::Set(std::string_view key, Value value, Parts ns) {
  std::string name = resolveNamespace(ns);
  if (name.empty()) return ErrBucketNameRequired;
  if (key.empty()) return ErrKeyRequired;
  if (!env_) return ErrClosed;
  if (4 + name.size() + key.size() > maxKey_) return mdbError(MDB_BAD_VALSIZE);
  std::string k;
  encodeKey(name, key, &k);

  Write w;
  w.key = k;
  w.value = value.value_or(std::string_view());
  return write(w);
}

Error Bolt::Delete(std::string_view key, Parts ns) {
  std::string name = resolveNamespace(ns);
  if (!env_) return ErrClosed;
  // Nothing is ever stored where Set refuses to store.
  if (name.empty() || key.empty() || 4 + name.size() + key.size() > maxKey_) return Error();
  std::string k;
  encodeKey(name, key, &k);
  Write w;
  w.key = k;
  w.del = true;
  return write(w);
}

Error Bolt::write(Write& w) {
  Write* one = &w;
  writeAll(std::span<Write*>(&one, 1));
  return w.err;
}

void Bolt::writeAll(std::span<Write*> writes) {
  platform::UniqueLock lock(writeMu_);
  queue_.insert(queue_.end(), writes.begin(), writes.end());
  // The first writer to find no commit under way commits every write
  // queued by then; the others wait for its outcome.
  while (!writes.back()->done) {
    if (committing_) {
      committed_.wait(lock.native());
      continue;
    }
    std::vector<Write*> batch;
    batch.swap(queue_);
    committing_ = true;
    lock.unlock();
    commit(batch);
    lock.lock();
    committing_ = false;
    for (Write* b : batch) b->done = true;
    committed_.notify_all();
  }
}

Error Bolt::Create(std::string_view key, std::string_view value, Parts ns) {
  const Record r{resolveNamespace(ns), std::string(key), std::string(value)};
  std::vector<Error> errs;
  CreateMany(std::span<const Record>(&r, 1), &errs);
  return errs[0];
}

void Bolt::CreateMany(std::span<const Record> records, std::vector<Error>* errs) {
  errs->assign(records.size(), Error());
  if (!env_) {
    errs->assign(records.size(), ErrClosed);
    return;
  }
  std::vector<std::string> keys(records.size());
  std::vector<Write> writes(records.size());
  std::vector<Write*> queued;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.ns.empty()) (*errs)[i] = ErrBucketNameRequired;
    else if (r.key.empty()) (*errs)[i] = ErrKeyRequired;
    else if (4 + r.ns.size() + r.key.size() > maxKey_) (*errs)[i] = mdbError(MDB_BAD_VALSIZE);
    if ((*errs)[i]) continue;
    encodeKey(r.ns, r.key, &keys[i]);
    writes[i].key = keys[i];
    writes[i].value = r.value;
    writes[i].create = true;
    queued.push_back(&writes[i]);
  }
  if (queued.empty()) return;
  writeAll(queued);
  for (size_t i = 0; i < records.size(); ++i)
    if (!(*errs)[i]) (*errs)[i] = writes[i].err;
}

void Bolt::commit(const std::vector<Write*>& batch) {
  // One transaction and one flush for the whole batch. Should a put fail
  // (the map full, say), nothing of the batch is kept, and each write is
  // then committed on its own so that each gets its own outcome.
  auto one = [this](const std::vector<Write*>& writes) -> Error {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return mdbError(rc);
    for (Write* w : writes) {
      MDB_val mk = val(w->key);
      MDB_val mv = val(w->value);
      if (w->del) {
        rc = mdb_del(txn, dbi_, &mk, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;
      } else {
        rc = mdb_put(txn, dbi_, &mk, &mv, w->create ? MDB_NOOVERWRITE : 0);
        w->existed = rc == MDB_KEYEXIST && w->create;
        if (w->existed) rc = 0;  // that write's own outcome, not the batch's
      }
      if (rc != 0) {
        mdb_txn_abort(txn);
        return mdbError(rc);
      }
    }
    rc = mdb_txn_commit(txn);  // frees txn on every outcome; flushes to disk
    if (rc != 0) return mdbError(rc);
    return Error();
  };
  auto outcome = [](Write* w, Error err) { w->err = err ? err : w->existed ? ErrExists : Error(); };
  // The writes in key order (LMDB's: byte-wise), so that a batch of
  // scattered keys walks the tree's pages in order instead of jumping
  // between them; the sort is stable, so writes of one key keep their order.
  std::vector<Write*> inOrder(batch);
  std::stable_sort(inOrder.begin(), inOrder.end(), [](const Write* a, const Write* b) { return a->key < b->key; });
  Error err = one(inOrder);
  if (err && batch.size() > 1) {
    for (Write* w : batch) outcome(w, one({w}));
    return;
  }
  for (Write* w : batch) outcome(w, err);
}

Error Bolt::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  std::string name = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  if (!env_) return ErrClosed;
  if (name.empty() || 4 + name.size() >= maxKey_) return Error();  // never holds a record

  std::string prefix;
  encodeKey(name, {}, &prefix);
  // Seek to prefix+lower. A lower limit too long for a key is cut to the
  // limit: the seek then lands no later than it should, and the walk below
  // skips what lies before the lower limit.
  std::string seek = prefix;
  seek.append(lim.lower.substr(0, maxKey_ - prefix.size()));

  ReadCursor c;
  if (Error err = c.open(env_, dbi_)) return err;
  MDB_val mk = val(seek), mv{};
  int rc = mdb_cursor_get(c.cur, &mk, &mv, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(c.cur, &mk, &mv, MDB_NEXT)) {
    std::string_view k = view(mk);
    if (k.substr(0, prefix.size()) != prefix) break;  // past the namespace
    std::string_view bare = k.substr(prefix.size());
    if (bare < lim.lower) continue;
    if (bare > lim.upper) break;
    keys->emplace_back(bare);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return mdbError(rc);
  return Error();
}

Error Bolt::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  if (!env_) return ErrClosed;
  // *last: the encoded key the page before ended on.
  return ScanInOrder(pageSize, [&](bool first, size_t n, std::string* last, std::vector<Record>* out) -> Error {
    ReadCursor c;
    if (Error err = c.open(env_, dbi_)) return err;
    MDB_val mk = val(*last), mv{};
    int rc = mdb_cursor_get(c.cur, &mk, &mv, first ? MDB_FIRST : MDB_SET_RANGE);
    // SET_RANGE lands on the last key itself while it is still there.
    if (!first && rc == 0 && view(mk) == *last) rc = mdb_cursor_get(c.cur, &mk, &mv, MDB_NEXT);
    for (; rc == 0 && out->size() < n; rc = mdb_cursor_get(c.cur, &mk, &mv, MDB_NEXT)) {
      std::string_view k = view(mk);
      if (k.size() < 4) continue;  // never written by this store
      const uint32_t length = platform::LoadU32BE(k.data());
      if (k.size() - 4 < length) continue;
      last->assign(k);
      if (!k.substr(4, length).starts_with(under)) continue;
      out->push_back(Record{std::string(k.substr(4, length)), std::string(k.substr(4 + length)), std::string(view(mv))});
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return mdbError(rc);
    return Error();
  }, page);
}

}  // namespace storage::bolt
