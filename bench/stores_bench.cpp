// Microbenchmarks of the store kinds: Get, Set and List through the DB
// contract, beside the same operation on the raw engine or client, so the
// contract's overhead shows as a ratio (name/contract against name/raw).
//
//   build/tw_stores_bench [--benchmark_filter=Get] [--benchmark_min_time=0.2]
//
// Every store starts with kRecords records of a 36-byte value in namespace
// "bench" and kSmall in namespace "small" (what List reads). The disk kinds
// work in a fresh temporary directory; the Redis ones start a private
// redis-server on a free port of 127.0.0.1 (skipped with a message when
// there is none) and stop it at exit.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "storage/db.h"
#include "storage/map/map.h"
#include "storage/bolt/bolt.h"
#include "storage/leveldb/leveldb.h"
#include "storage/redis/redis.h"

namespace {

// Keys run from k00000 to k09999. The raw loops take their counter modulo this number, so they go
// round the filled keys and a Set replaces a record instead of adding one.
constexpr int kRecords = 10000;
constexpr int kSmall = 100;
const std::string kValue = "0b9c9a4e-6f7e-4a57-9c36-1f0d8f3a2b11";

// Zero padding makes byte order equal number order: 42 gives "k00042", which sorts before
// "k00100". The stores with ordered keys thus hold the records in the order of i.
std::string keyOf(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

// The keys of the "bench" namespace, in order.
const std::vector<std::string>& benchKeys() {
  // Built once, on the first call, and only read afterwards, so benchmark threads can share it and
  // the loops using it do not time the formatting of keys.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kRecords; ++i) k.push_back(keyOf(i));
    return k;
  }();
  return keys;
}

// A temporary directory, removed at exit.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends with
    // them.
    std::string t = (std::filesystem::temp_directory_path() / "tw-bench.XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  // The error_code form reports a failed removal through ec; an exception leaving a destructor
  // would end the program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Both namespaces use the same key names: k00000 to k00099 exist in each, so only the namespace
// tells those records apart.
void fill(storage::DB& db) {
  for (int i = 0; i < kRecords; ++i) (void)db.Set(keyOf(i), kValue, {"bench"});
  for (int i = 0; i < kSmall; ++i) (void)db.Set(keyOf(i), kValue, {"small"});
}

// ---- contract side -------------------------------------------------------

void contractGet(benchmark::State& state, storage::DB* db) {
  if (!db) return state.SkipWithError("store not available");
  const std::vector<std::string>& keys = benchKeys();
  std::string v;
  // Spreads the threads over the key list so that they do not walk the same keys in step: thread 0
  // starts at 0, thread 1 at 7919, thread 2 at 15838 % 10000 = 5838.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    // A true result is an error. SkipWithError only marks the run as failed and does not leave the
    // loop, so the return is needed as well.
    if (db->Get(keys[i++ % keys.size()], {"bench"}, &v)) return state.SkipWithError("Get failed");
    benchmark::DoNotOptimize(v);
  }
  // Adds an items per second figure; the library sums the counts of the threads.
  state.SetItemsProcessed(state.iterations());
}

void contractSet(benchmark::State& state, storage::DB* db) {
  if (!db) return state.SkipWithError("store not available");
  const std::vector<std::string>& keys = benchKeys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    if (db->Set(keys[i++ % keys.size()], kValue, {"bench"})) return state.SkipWithError("Set failed");
}

void contractList(benchmark::State& state, storage::DB* db) {
  if (!db) return state.SkipWithError("store not available");
  // Kept outside the loop so that its capacity is reused; the clear in each round limits it to one
  // listing.
  std::vector<std::string> keys;
  for (auto _ : state) {
    keys.clear();
    if (db->List({"small"}, {}, &keys)) return state.SkipWithError("List failed");
    benchmark::DoNotOptimize(keys);
  }
}

// ---- map -----------------------------------------------------------------

storage::DB* mapStore() {
  static std::unique_ptr<storage::DB> db = [] {
    auto d = storage::map::NewMap();
    fill(*d);
    return d;
  }();
  return db.get();
}
void BM_Map_Get(benchmark::State& s) { contractGet(s, mapStore()); }
void BM_Map_Set(benchmark::State& s) { contractSet(s, mapStore()); }
void BM_Map_List(benchmark::State& s) { contractList(s, mapStore()); }
BENCHMARK(BM_Map_Get)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Map_Set)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Map_List);

// ---- bolt (LMDB) ---------------------------------------------------------

TempDir& diskDir() {
  // The disk stores call this while they are being constructed, so the directory is complete
  // before they are and is destroyed after them. At exit the engines therefore close their files
  // before the directory is removed.
  static TempDir d;
  return d;
}

storage::DB* boltStore() {
  static std::unique_ptr<storage::DB> db = [] {
    std::unique_ptr<storage::DB> d;
    if (storage::bolt::NewBolt(diskDir().path + "/contract.bolt", &d)) return d;
    fill(*d);
    return d;
  }();
  return db.get();
}

// The same layout the store uses: 4-byte big-endian namespace length,
// namespace, key; one LMDB database; a read transaction per Get.
struct RawLmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool ok = false;
  static std::string key(std::string_view ns, std::string_view k) {
    std::string out;
    platform::AppendU32BE(static_cast<uint32_t>(ns.size()), &out);
    out.append(ns).append(k);
    return out;
  }
  RawLmdb() {
    std::string path = diskDir().path + "/raw.lmdb";
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t(1) << 30) ||
        mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600))
      return;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &dbi)) return;
    mdb_txn_commit(txn);
    for (const char* ns : {"bench", "small"})
      for (int i = 0; i < (ns[0] == 'b' ? kRecords : kSmall); ++i) put(key(ns, keyOf(i)), kValue);
    ok = true;
  }
  ~RawLmdb() {
    if (env) mdb_env_close(env);
  }
  bool put(const std::string& k, std::string_view v) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn)) return false;
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
    if (mdb_put(txn, dbi, &mk, &mv, 0)) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }
};
RawLmdb* rawLmdb() {
  static RawLmdb r;
  return r.ok ? &r : nullptr;
}

void BM_Bolt_Get_contract(benchmark::State& s) { contractGet(s, boltStore()); }
void BM_Bolt_Get_raw(benchmark::State& state) {
  RawLmdb* r = rawLmdb();
  if (!r) return state.SkipWithError("LMDB not available");
  const std::vector<std::string>& keys = benchKeys();
  std::string v;
  size_t i = 0;
  for (auto _ : state) {
    // What a caller of the engine does for one lookup: build the key, read
    // in a transaction of its own, copy the value out.
    std::string k = RawLmdb::key("bench", keys[i++ % keys.size()]);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(r->env, nullptr, MDB_RDONLY, &txn);
    MDB_val mk{k.size(), k.data()}, mv{};
    // The value points into the memory map and is valid only while the transaction lives, so it is
    // copied before the abort.
    if (mdb_get(txn, r->dbi, &mk, &mv) == 0) v.assign(static_cast<const char*>(mv.mv_data), mv.mv_size);
    // Nothing was written, so abort is simply the way to end a read transaction and give back its
    // reader slot.
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(v);
  }
}
// The raw lookup plus a reader/writer lock taken shared around it, as the
// store does to guard its handle against Close: shows what that lock costs.
void BM_Bolt_Get_raw_rwlock(benchmark::State& state) {
  RawLmdb* r = rawLmdb();
  if (!r) return state.SkipWithError("LMDB not available");
  static std::shared_mutex mu;
  std::string v;
  size_t i = 0;
  for (auto _ : state) {
    std::string k = RawLmdb::key("bench", keyOf(static_cast<int>(i++ % kRecords)));
    // Held to the end of the round, so it covers the transaction from begin to abort.
    std::shared_lock lock(mu);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(r->env, nullptr, MDB_RDONLY, &txn);
    MDB_val mk{k.size(), k.data()}, mv{};
    if (mdb_get(txn, r->dbi, &mk, &mv) == 0) v.assign(static_cast<const char*>(mv.mv_data), mv.mv_size);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(v);
  }
}
void BM_Bolt_Set_contract(benchmark::State& s) { contractSet(s, boltStore()); }
void BM_Bolt_Set_raw(benchmark::State& state) {
  RawLmdb* r = rawLmdb();
  if (!r) return state.SkipWithError("LMDB not available");
  size_t i = 0;
  for (auto _ : state) r->put(RawLmdb::key("bench", keyOf(static_cast<int>(i++ % kRecords))), kValue);
}
void BM_Bolt_List_contract(benchmark::State& s) { contractList(s, boltStore()); }
void BM_Bolt_List_raw(benchmark::State& state) {
  RawLmdb* r = rawLmdb();
  if (!r) return state.SkipWithError("LMDB not available");
  std::vector<std::string> keys;
  // An empty key leaves just the namespace part: 4 length bytes and "small", 9 bytes that start
  // every key of that namespace.
  const std::string prefix = RawLmdb::key("small", "");
  for (auto _ : state) {
    keys.clear();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(r->env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cur = nullptr;
    mdb_cursor_open(txn, r->dbi, &cur);
    MDB_val mk{prefix.size(), const_cast<char*>(prefix.data())}, mv{};
    // MDB_SET_RANGE lands on the first key not below the prefix, and MDB_NEXT walks on in key
    // order. The two namespace names are equally long and "bench" sorts first, so here the walk
    // starts at k00000 of "small" and ends after 100 keys when the database runs out; the prefix
    // test would end it at a later namespace.
    for (int rc = mdb_cursor_get(cur, &mk, &mv, MDB_SET_RANGE); rc == 0; rc = mdb_cursor_get(cur, &mk, &mv, MDB_NEXT)) {
      std::string_view k(static_cast<const char*>(mk.mv_data), mk.mv_size);
      if (k.substr(0, prefix.size()) != prefix) break;
      keys.emplace_back(k.substr(prefix.size()));
    }
    // Ending a read-only transaction does not free its cursors, so the cursor is closed by hand,
    // before the abort.
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_Bolt_Get_contract);
BENCHMARK(BM_Bolt_Get_raw);
BENCHMARK(BM_Bolt_Get_raw_rwlock);
BENCHMARK(BM_Bolt_Set_contract);
BENCHMARK(BM_Bolt_Set_raw);
BENCHMARK(BM_Bolt_List_contract);
BENCHMARK(BM_Bolt_List_raw);

// ---- LevelDB -------------------------------------------------------------

storage::DB* leveldbStore() {
  static std::unique_ptr<storage::DB> db = [] {
    std::unique_ptr<storage::DB> d;
    if (storage::leveldb::NewLevelDB(diskDir().path + "/contract.ldb", &d)) return d;
    fill(*d);
    return d;
  }();
  return db.get();
}

// The same engine settings and key form (namespace "/" key) as the store.
struct RawLevelDB {
  // LevelDB keeps only a pointer to the filter policy. Members are destroyed in reverse order, so
  // declaring it before db keeps it alive until the database has closed.
  std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(32)};
  std::unique_ptr<leveldb::DB> db;
  RawLevelDB() {
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter.get();
    leveldb::DB* raw = nullptr;
    // On failure db stays null, which rawLevelDB() takes as not available.
    if (!leveldb::DB::Open(o, diskDir().path + "/raw.ldb", &raw).ok()) return;
    db.reset(raw);
    for (const char* ns : {"bench", "small"})
      for (int i = 0; i < (ns[0] == 'b' ? kRecords : kSmall); ++i)
        db->Put(leveldb::WriteOptions(), std::string(ns) + "/" + keyOf(i), kValue);
  }
};
RawLevelDB* rawLevelDB() {
  static RawLevelDB r;
  return r.db ? &r : nullptr;
}

void BM_LevelDB_Get_contract(benchmark::State& s) { contractGet(s, leveldbStore()); }
void BM_LevelDB_Get_raw(benchmark::State& state) {
  RawLevelDB* r = rawLevelDB();
  if (!r) return state.SkipWithError("LevelDB not available");
  const std::vector<std::string>& keys = benchKeys();
  std::string v;
  size_t i = 0;
  for (auto _ : state) {
    std::string k = "bench/" + keys[i++ % keys.size()];
    r->db->Get(leveldb::ReadOptions(), k, &v);
    benchmark::DoNotOptimize(v);
  }
}
// The raw lookup through a snapshot of its own, as the store reads: shows
// what the snapshot costs.
void BM_LevelDB_Get_raw_snapshot(benchmark::State& state) {
  RawLevelDB* r = rawLevelDB();
  if (!r) return state.SkipWithError("LevelDB not available");
  std::string v;
  size_t i = 0;
  for (auto _ : state) {
    std::string k = "bench/" + keyOf(static_cast<int>(i++ % kRecords));
    leveldb::ReadOptions ro;
    ro.snapshot = r->db->GetSnapshot();
    r->db->Get(ro, k, &v);
    // Must follow the read that uses it. A snapshot that is not released makes LevelDB keep the
    // old versions of overwritten records.
    r->db->ReleaseSnapshot(ro.snapshot);
    benchmark::DoNotOptimize(v);
  }
}
void BM_LevelDB_Set_contract(benchmark::State& s) { contractSet(s, leveldbStore()); }
void BM_LevelDB_Set_raw(benchmark::State& state) {
  RawLevelDB* r = rawLevelDB();
  if (!r) return state.SkipWithError("LevelDB not available");
  size_t i = 0;
  for (auto _ : state) {
    leveldb::WriteBatch b;
    b.Put("bench/" + keyOf(static_cast<int>(i++ % kRecords)), kValue);
    // Default WriteOptions do not sync, so the time covers the log write and the memory table but
    // no wait for the disk.
    r->db->Write(leveldb::WriteOptions(), &b);
  }
}
void BM_LevelDB_List_contract(benchmark::State& s) { contractList(s, leveldbStore()); }
void BM_LevelDB_List_raw(benchmark::State& state) {
  RawLevelDB* r = rawLevelDB();
  if (!r) return state.SkipWithError("LevelDB not available");
  std::vector<std::string> keys;
  for (auto _ : state) {
    keys.clear();
    std::unique_ptr<leveldb::Iterator> it(r->db->NewIterator(leveldb::ReadOptions()));
    // "small/" is 6 bytes, the same 6 cut from each key below. The key slice is valid only until
    // the iterator moves, so its bytes are copied before Next.
    for (it->Seek("small/"); it->Valid() && it->key().starts_with("small/"); it->Next())
      keys.emplace_back(it->key().data() + 6, it->key().size() - 6);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_LevelDB_Get_contract);
BENCHMARK(BM_LevelDB_Get_raw);
BENCHMARK(BM_LevelDB_Get_raw_snapshot);
BENCHMARK(BM_LevelDB_Set_contract);
BENCHMARK(BM_LevelDB_Set_raw);
BENCHMARK(BM_LevelDB_List_contract);
BENCHMARK(BM_LevelDB_List_raw);

// ---- Redis (hiredis) -----------------------------------------------------

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0, which asks the kernel to choose a free port; getsockname then reads back
  // which one it chose.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Stays 0 when bind or getsockname fails, and RedisServer then starts no process.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A private redis-server (no persistence) on 127.0.0.1, stopped at exit.
struct RedisServer {
  // Above 0 only while there is a child to stop; up() relies on this.
  pid_t pid = -1;
  int port = 0;
  RedisServer() {
    port = freePort();
    if (port == 0) return;
    pid = fork();
    // The child's branch. execlp looks the program up in PATH, takes the second string as argv[0]
    // and needs a null pointer, cast because the call is variadic, to end the list.
    if (pid == 0) {
      std::string p = std::to_string(port);
      execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--loglevel", "warning", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the static destructors, which in this copy of
      // the process could remove the temporary directory the parent still uses.
      _exit(127);
    }
    // Tries to connect up to 100 times, 50 ms apart, so the server gets about 5 seconds to start
    // listening.
    for (int i = 0; i < 100; ++i) {
      redisContext* c = redisConnect("127.0.0.1", port);
      bool up = c && !c->err;
      // A context that failed to connect still has to be freed, so this does not depend on up.
      if (c) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No connection succeeded: the child is ended and reaped, and up() turns false.
    stop();
  }
  void stop() {
    // The test matters because kill with pid -1 would signal every process the user may signal. It
    // also makes a second call, such as the destructor's after a failed start, do nothing.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~RedisServer() { stop(); }
  bool up() const { return pid > 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};
RedisServer& redisServer() {
  // First used while redisStore() builds its store, so it is destroyed after that store: the
  // client goes away before its server is stopped.
  static RedisServer s;
  return s;
}

storage::DB* redisStore() {
  static std::unique_ptr<storage::DB> db = []() -> std::unique_ptr<storage::DB> {
    if (!redisServer().up()) {
      std::fprintf(stderr, "redis-server did not start; the Redis benchmarks are skipped\n");
      return nullptr;
    }
    std::unique_ptr<storage::DB> d;
    if (storage::redis::NewRedis(redisServer().addr(), "", "", &d)) return nullptr;
    fill(*d);
    return d;
  }();
  return db.get();
}
struct RedisFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
redisContext* rawRedis() {
  static std::unique_ptr<redisContext, RedisFree> c = []() -> std::unique_ptr<redisContext, RedisFree> {
    if (!redisStore()) return nullptr;
    std::unique_ptr<redisContext, RedisFree> r(redisConnect("127.0.0.1", redisServer().port));
    if (!r || r->err) return nullptr;
    return r;
  }();
  return c.get();
}

void BM_Redis_Get_contract(benchmark::State& s) { contractGet(s, redisStore()); }
void BM_Redis_Get_raw(benchmark::State& state) {
  redisContext* c = rawRedis();
  if (!c) return state.SkipWithError("redis-server not available");
  std::string v;
  size_t i = 0;
  for (auto _ : state) {
    std::string k = "bench." + keyOf(static_cast<int>(i++ % kRecords));
    // %b takes a pointer and a size_t length, so the key is sent as one argument whatever bytes it
    // holds.
    auto* r = static_cast<redisReply*>(redisCommand(c, "GET %b", k.data(), k.size()));
    // A null reply means the connection itself failed, after which the context cannot be used
    // again; an error sent by the server comes as a reply of its own type.
    if (!r) return state.SkipWithError("GET failed");
    if (r->type == REDIS_REPLY_STRING) v.assign(r->str, r->len);
    // The reply owns str, so it is freed only after the copy into v.
    freeReplyObject(r);
    benchmark::DoNotOptimize(v);
  }
}
void BM_Redis_Set_contract(benchmark::State& s) { contractSet(s, redisStore()); }
void BM_Redis_Set_raw(benchmark::State& state) {
  redisContext* c = rawRedis();
  if (!c) return state.SkipWithError("redis-server not available");
  size_t i = 0;
  for (auto _ : state) {
    std::string k = "bench." + keyOf(static_cast<int>(i++ % kRecords));
    auto* r = static_cast<redisReply*>(redisCommand(c, "SET %b %b", k.data(), k.size(), kValue.data(), kValue.size()));
    if (!r) return state.SkipWithError("SET failed");
    freeReplyObject(r);
  }
}
// Threads: concurrent callers share the one pipelined connection.
BENCHMARK(BM_Redis_Get_contract)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();
// The caller mostly waits on its socket, which CPU time would not count; wall time includes the
// server's part of the round trip.
BENCHMARK(BM_Redis_Get_raw)->UseRealTime();
BENCHMARK(BM_Redis_Set_contract)->UseRealTime();
BENCHMARK(BM_Redis_Set_raw)->UseRealTime();

}  // namespace

// Defines a main that reads the --benchmark flags and runs the registered benchmarks. Stores are
// built on first use, so a filter that leaves out the Redis benchmarks also starts no
// redis-server.
BENCHMARK_MAIN();
