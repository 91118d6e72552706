#include "storage/mongo/mongo.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/text.h"

namespace storage::mongo {

namespace {

constexpr std::string_view kScheme = "mongodb://";
constexpr std::chrono::milliseconds kDeadline(2000);
constexpr int32_t kDeadlineMs = 2000;
// Every record lives in this database, whatever its namespace.
const char* const kDatabase = "namespace";
// The server's code for a write that would give a unique index (here _id) a
// second entry.
constexpr uint32_t kDuplicateKey = 11000;

std::string percentEncode(std::string_view s) {
  std::string out;
  platform::AppendPercentEncoded(s, "", &out);
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 5)) {
      text.replace(at, s.size(), "*****");
    }
  }
  return text;
}

// The driver's own log lines are dropped: every failure comes back to the
// caller as an error value, and a log line could echo the connection
// string.
void dropLog(mongoc_log_level_t, const char*, const char*, void*) {}

// The driver publishes performance counters in a shared-memory file named
// after the process ("/mongoc-<pid>"), made when the library is loaded,
// whatever the store kind, and removed only by its exit-time cleanup, which
// this service never runs (it ends with _Exit). Unlinking the file at once
// keeps the counters mapped for the driver and leaves nothing behind.
void unlinkCounters() { ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str()); }
const bool countersUnlinked = (unlinkCounters(), true);

void initDriver() {
  static std::once_flag once;
  // mongoc_cleanup is never called: stores may live until the process ends.
  std::call_once(once, [] {
    mongoc_init();
    unlinkCounters();
    mongoc_log_set_handler(dropLog, nullptr);
  });
}

// Owners of the driver's objects.
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A BSON document built on the stack.
class Doc {
 public:
  Doc() { bson_init(&b_); }
  ~Doc() { bson_destroy(&b_); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() { return &b_; }

 private:
  bson_t b_;
};

// A client taken from the pool for one operation and given back after it.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

class Deadline {
 public:
  Deadline() : end_(std::chrono::steady_clock::now() + kDeadline) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  // The time left, at least 1 ms (maxTimeMS 0 would mean "no limit").
  int64_t leftMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::max<int64_t>(1, left.count());
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

void appendString(bson_t* b, const char* field, std::string_view s) {
  bson_append_utf8(b, field, -1, s.data(), static_cast<int>(s.size()));
}

void appendMaxTime(bson_t* opts, const Deadline& d) { BSON_APPEND_INT64(opts, "maxTimeMS", d.leftMs()); }

// The password of a credential written into the address ("user:pass@host").
std::string addressPassword(std::string_view rest) {
  std::string_view hosts = rest.substr(0, rest.find('/'));
  size_t at = hosts.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = hosts.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(userinfo.substr(colon + 1));
}

// The connection string without its authMechanism and
// authMechanismProperties options: a given credential uses the default
// mechanism (SCRAM, negotiated with the server), whatever the string asked
// for, and the driver offers no way to unset a parsed mechanism.
std::string withoutMechanism(std::string_view rest) {
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, q + 1));
  std::string_view options = rest.substr(q + 1);
  bool first = true;
  while (true) {
    size_t end = options.find_first_of("&;");
    std::string_view option = options.substr(0, end);
    std::string name(option.substr(0, option.find('=')));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != MONGOC_URI_AUTHMECHANISM && name != MONGOC_URI_AUTHMECHANISMPROPERTIES) {
      if (!first) out.push_back('&');
      out.append(option);
      first = false;
    }
    if (end == std::string_view::npos) break;
    options.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

void Mongo::PoolDeleter::operator()(_mongoc_client_pool_t* pool) const { mongoc_client_pool_destroy(pool); }

Mongo::Mongo(Pool pool, std::vector<std::string> secrets) : pool_(std::move(pool)), secrets_(std::move(secrets)) {}

namespace {

Error driverError(const bson_error_t& e, const std::vector<std::string>& secrets) {
  return Error::New(scrub(e.message, secrets));
}

// The collection name of a call. Two names are refused here rather than
// sent: a name with a NUL byte, which cannot reach the server intact (the
// driver takes C strings), and the empty name, on which the driver's cursor
// aborts the process. The server refuses both as invalid namespaces.
Error collectionName(Parts ns, std::string* name) {
  *name = resolveNamespace(ns);
  if (name->empty() || name->find('\0') != std::string::npos) {
    return Error::New("Invalid namespace specified '" + std::string(kDatabase) + "." +
                      (name->empty() ? "" : "<name with a NUL byte>") + "'");
  }
  return Error();
}

}  // namespace

Error Mongo::Get(std::string_view key, Parts ns, std::string* value) {
  Deadline deadline;
  std::string name;
  if (Error err = collectionName(ns, &name)) return err;
  PooledClient client(pool_.get());
  CollectionPtr coll(mongoc_client_get_collection(client.get(), kDatabase, name.c_str()));
  Doc filter, opts;
  appendString(filter.get(), "_id", key);
  appendMaxTime(opts.get(), deadline);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &doc)) {
    bson_error_t e;
    if (mongoc_cursor_error(cursor.get(), &e)) return driverError(e, secrets_);
    return ErrNotFound;
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error::New("cannot decode the stored document");
  if (!bson_iter_find(&it, "value")) return Error::New("the stored document has no field \"value\"");
  if (!BSON_ITER_HOLDS_BINARY(&it)) return ErrNotImpl;
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  value->assign(reinterpret_cast<const char*>(data), len);
  return Error();
}

Error Mongo::Set(std::string_view key, Value value, Parts ns) {
  Deadline deadline;
  std::string name;
  if (Error err = collectionName(ns, &name)) return err;
  PooledClient client(pool_.get());
  CollectionPtr coll(mongoc_client_get_collection(client.get(), kDatabase, name.c_str()));
  Doc selector, replacement, opts;
  appendString(selector.get(), "_id", key);
  if (value) {
    bson_append_binary(replacement.get(), "value", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(value->data()), static_cast<uint32_t>(value->size()));
  } else {
    BSON_APPEND_NULL(replacement.get(), "value");
  }
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
  appendMaxTime(opts.get(), deadline);
  bson_error_t e;
  if (!mongoc_collection_replace_one(coll.get(), selector.get(), replacement.get(), opts.get(), nullptr, &e)) {
    return driverError(e, secrets_);
  }
  return Error();
}

Error Mongo::Create(std::string_view key, std::string_view value, Parts ns) {
  Deadline deadline;
  std::string name;
  if (Error err = collectionName(ns, &name)) return err;
  PooledClient client(pool_.get());
  CollectionPtr coll(mongoc_client_get_collection(client.get(), kDatabase, name.c_str()));
  Doc doc, opts;
  appendString(doc.get(), "_id", key);
  bson_append_binary(doc.get(), "value", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(value.data()),
                     static_cast<uint32_t>(value.size()));
  appendMaxTime(opts.get(), deadline);
  bson_error_t e;
  if (!mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, &e)) {
    // The _id index is unique in every collection: a second insert of one
    // key fails with the server's duplicate-key error.
    if (e.code == kDuplicateKey) return ErrExists;
    return driverError(e, secrets_);
  }
  return Error();
}

Error Mongo::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  Deadline deadline;
  std::string name;
  if (Error err = collectionName(ns, &name)) return err;
  Limits lim = resolveLimits(limits);
  PooledClient client(pool_.get());
  CollectionPtr coll(mongoc_client_get_collection(client.get(), kDatabase, name.c_str()));
  Doc filter, range, opts, projection;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", range.get());
  appendString(range.get(), "$gte", lim.lower);
  appendString(range.get(), "$lte", lim.upper);
  bson_append_document_end(filter.get(), range.get());
  BSON_APPEND_INT32(projection.get(), "_id", 1);
  BSON_APPEND_DOCUMENT(opts.get(), "projection", projection.get());
  appendMaxTime(opts.get(), deadline);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  std::vector<std::string> found;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return Error::New("cannot decode a listed document");
    if (!bson_iter_find(&it, "_id")) return Error::New("a listed document has no field \"_id\"");
    if (!BSON_ITER_HOLDS_UTF8(&it)) return Error::New("_id is not a string");
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    found.emplace_back(s, len);
  }
  // A result that fails part way is a failed listing, not a short one.
  bson_error_t e;
  if (mongoc_cursor_error(cursor.get(), &e)) return driverError(e, secrets_);
  keys->insert(keys->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return Error();
}

Error Mongo::Delete(std::string_view key, Parts ns) {
  Deadline deadline;
  std::string name;
  if (Error err = collectionName(ns, &name)) return err;
  PooledClient client(pool_.get());
  CollectionPtr coll(mongoc_client_get_collection(client.get(), kDatabase, name.c_str()));
  Doc selector, opts;
  appendString(selector.get(), "_id", key);
  appendMaxTime(opts.get(), deadline);
  bson_error_t e;
  if (!mongoc_collection_delete_one(coll.get(), selector.get(), opts.get(), nullptr, &e)) return driverError(e, secrets_);
  return Error();
}

Error Mongo::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  pageSize = std::max<size_t>(pageSize, 1);
  std::vector<std::string> names;
  {
    Deadline deadline;
    PooledClient client(pool_.get());
    mongoc_database_t* database = mongoc_client_get_database(client.get(), kDatabase);
    Doc opts;
    appendMaxTime(opts.get(), deadline);
    bson_error_t e;
    char** list = mongoc_database_get_collection_names_with_opts(database, opts.get(), &e);
    mongoc_database_destroy(database);
    if (!list) return driverError(e, secrets_);
    for (char** n = list; *n; ++n) names.emplace_back(*n);
    bson_strfreev(list);
  }
  std::vector<Record> out;
  for (const std::string& name : names) {
    if (!std::string_view(name).starts_with(under)) continue;
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    std::string last;
    bool first = true;
    for (;;) {
      Deadline deadline;
      out.clear();
      size_t seen = 0;
      bool moved = false;  // the page brought a new _id
      {
        PooledClient client(pool_.get());
        CollectionPtr coll(mongoc_client_get_collection(client.get(), kDatabase, name.c_str()));
        Doc filter, range, opts, sort;
        // A comparison with a string matches string _ids only (the
        // server compares values of one type), so every page moves on.
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", range.get());
        appendString(range.get(), first ? "$gte" : "$gt", last);
        bson_append_document_end(filter.get(), range.get());
        BSON_APPEND_INT32(sort.get(), "_id", 1);
        BSON_APPEND_DOCUMENT(opts.get(), "sort", sort.get());
        BSON_APPEND_INT64(opts.get(), "limit", static_cast<int64_t>(pageSize));
        appendMaxTime(opts.get(), deadline);
        CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
          ++seen;
          bson_iter_t it;
          // Only string _ids past the last one count: a server that gives
          // other documents (or ignores the filter) adds nothing twice.
          if (!bson_iter_init(&it, doc) || !bson_iter_find(&it, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
          uint32_t len = 0;
          const char* id = bson_iter_utf8(&it, &len);
          std::string_view idView(id, len);
          if (!first && idView <= std::string_view(last)) continue;
          last.assign(idView);
          moved = true;
          bson_iter_t v;
          if (!bson_iter_init(&v, doc) || !bson_iter_find(&v, "value") || !BSON_ITER_HOLDS_BINARY(&v)) continue;
          bson_subtype_t subtype;
          uint32_t n = 0;
          const uint8_t* data = nullptr;
          bson_iter_binary(&v, &subtype, &n, &data);
          out.push_back(Record{name, last, std::string(reinterpret_cast<const char*>(data), n)});
        }
        bson_error_t e;
        if (mongoc_cursor_error(cursor.get(), &e)) return driverError(e, secrets_);
      }
      first = false;
      if (!out.empty()) {
        if (Error err = page(out)) return err;
      }
      if (seen < pageSize || !moved) break;
    }
  }
  return Error();
}

Error NewMongo(const std::string& addr, const std::vector<std::string>& auth, std::unique_ptr<DB>* db) {
  initDriver();
  std::string_view rest = addr;
  if (rest.starts_with(kScheme)) rest.remove_prefix(kScheme.size());

  std::vector<std::string> secrets;
  if (std::string p = addressPassword(rest); !p.empty()) {
    secrets.push_back(p);
  }
  if (auth.size() == 2 && !auth[1].empty()) {
    secrets.push_back(auth[1]);
    secrets.push_back(percentEncode(auth[1]));
  }

  std::string text = std::string(kScheme) + (auth.size() == 2 ? withoutMechanism(rest) : std::string(rest));
  bson_error_t e;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &e));
  if (!uri) return driverError(e, secrets);

  mongoc_read_concern_t* rc = mongoc_read_concern_new();
  mongoc_read_concern_set_level(rc, MONGOC_READ_CONCERN_LEVEL_LOCAL);
  mongoc_uri_set_read_concern(uri.get(), rc);
  mongoc_read_concern_destroy(rc);

  mongoc_read_prefs_t* rp = mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED);
  mongoc_uri_set_read_prefs_t(uri.get(), rp);
  mongoc_read_prefs_destroy(rp);

  // w:1 with the journal flag left unset, so no j field is sent.
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  mongoc_write_concern_set_w(wc, 1);
  mongoc_uri_set_write_concern(uri.get(), wc);
  mongoc_write_concern_destroy(wc);

  if (auth.size() == 2) {
    if (auth[0].find('\0') != std::string::npos || auth[1].find('\0') != std::string::npos) {
      return Error::New("the user name or password holds a NUL byte");
    }
    if (!mongoc_uri_set_username(uri.get(), auth[0].c_str()) || !mongoc_uri_set_password(uri.get(), auth[1].c_str()) ||
        !mongoc_uri_set_auth_source(uri.get(), "admin")) {
      return Error::New("the user name or password is not valid UTF-8");
    }
  }

  // No wait of the driver may outlast an operation's deadline, and a retry
  // would start a second one.
  for (const char* option :
       {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SOCKETTIMEOUTMS}) {
    int32_t given = mongoc_uri_get_option_as_int32(uri.get(), option, 0);
    if (given <= 0 || given > kDeadlineMs) mongoc_uri_set_option_as_int32(uri.get(), option, kDeadlineMs);
  }
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYREADS, false);
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYWRITES, false);

  Mongo::Pool pool(mongoc_client_pool_new_with_error(uri.get(), &e));
  if (!pool) return driverError(e, secrets);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);

  Deadline deadline;
  {
    PooledClient client(pool.get());
    Doc ping, pingOpts, reply;
    BSON_APPEND_INT32(ping.get(), "ping", 1);
    appendMaxTime(pingOpts.get(), deadline);
    if (!mongoc_client_command_with_opts(client.get(), "admin", ping.get(), nullptr, pingOpts.get(), reply.get(), &e)) {
      return driverError(e, secrets);
    }
  }
  if (deadline.passed()) return Error::New("the server did not answer within 2 s");
  {
    PooledClient client(pool.get());
    Doc list, filter, listOpts, reply;
    BSON_APPEND_INT32(list.get(), "listDatabases", 1);
    BSON_APPEND_BOOL(list.get(), "nameOnly", true);
    BSON_APPEND_DOCUMENT(list.get(), "filter", filter.get());
    appendMaxTime(listOpts.get(), deadline);
    if (!mongoc_client_command_with_opts(client.get(), "admin", list.get(), nullptr, listOpts.get(), reply.get(),
                                         &e)) {
      return driverError(e, secrets);
    }
  }
  if (deadline.passed()) return Error::New("the server did not answer within 2 s");

  *db = std::make_unique<Mongo>(std::move(pool), std::move(secrets));
  return Error();
}

}  // namespace storage::mongo
