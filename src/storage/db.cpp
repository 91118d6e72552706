#include "storage/db.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "platform/path.h"
#include "platform/text.h"
#include "storage/gather.h"

namespace storage {

const std::string DefaultNamespace = "namespace";

std::string_view resolveNamespace(Parts ns, std::string* buf) {
  if (ns.empty()) return DefaultNamespace;
  if (ns.size() == 1) return ns[0];
  buf->clear();
  for (std::string_view part : ns) {
    if (part.empty()) continue;
    if (!buf->empty()) buf->push_back('.');
    buf->append(part);
  }
  return *buf;
}

std::string resolveNamespace(Parts ns) {
  std::string buf;
  std::string_view name = resolveNamespace(ns, &buf);
  if (name.data() == buf.data()) return buf;
  return std::string(name);
}

Limits resolveLimits(Parts limits) {
  static constexpr std::string_view kLower = " ";
  static constexpr std::string_view kUpper = "}}}}}}}}}}}}}";
  return Limits{limits.size() > 0 ? limits[0] : kLower, limits.size() > 1 ? limits[1] : kUpper};
}

std::string DB::RecordKey(std::string_view key, Parts ns) const {
  std::string name = resolveNamespace(ns);
  std::string id;
  id.reserve(4 + name.size() + key.size());
  platform::AppendU32BE(static_cast<uint32_t>(name.size()), &id);
  id.append(name);
  id.append(key);
  return id;
}

platform::Mutex& DB::CreateLock(std::string_view recordKey) const {
  // One lock table for every store of the process: a stripe is held only
  // for the few calls of one Create, so sharing stripes costs little.
  static std::array<platform::Mutex, 64> stripes;
  size_t h = std::hash<std::string_view>{}(recordKey) ^ std::hash<const void*>{}(this);
  return stripes[h % stripes.size()];
}

Error DB::Create(std::string_view key, std::string_view value, Parts ns) {
  platform::MutexLock lock(CreateLock(RecordKey(key, ns)));
  std::string existing;
  Error err = Get(key, ns, &existing);
  if (!err) return ErrExists;
  if (err != ErrNotFound) return err;
  return Set(key, Value(value), ns);
}

Error DB::Delete(std::string_view, Parts) { return ErrNotImpl; }

void DB::CreateMany(std::span<const Record> records, std::vector<Error>* errs) {
  // The records' CreateAsync calls, up to 32 unanswered at a time, so that
  // a kind that queues its calls on its connections pipelines the page
  // (the callers of a copy are many: 32 writers make 1,024 calls in
  // flight, well within memcache's 100 ms a call); the others complete each
  // in the call, one after another, as Creates would. A record that the
  // page names again is created once the first ones have answered, so the
  // first in the page wins, as with one Create after another.
  constexpr size_t kWindow = 32;
  std::unordered_set<std::string> seen;
  std::vector<size_t> first, again;
  for (size_t i = 0; i < records.size(); ++i)
    (seen.insert(RecordKey(records[i].key, {records[i].ns})).second ? first : again).push_back(i);
  // The namespaces as parts that live until every call has answered.
  std::vector<std::string_view> ns(first.size());
  std::vector<Error> firstErrs;
  Gather(
      first.size(),
      [&](size_t j, Done done) {
        const Record& r = records[first[j]];
        ns[j] = r.ns;
        CreateAsync(r.key, r.value, Parts(std::span(&ns[j], 1)), std::move(done));
      },
      &firstErrs, kWindow);
  errs->assign(records.size(), Error());
  for (size_t j = 0; j < first.size(); ++j) (*errs)[first[j]] = std::move(firstErrs[j]);
  for (size_t i : again) (*errs)[i] = Create(records[i].key, records[i].value, {records[i].ns});
}

Error DB::Scan(std::string_view, size_t, const ScanPage&) { return ErrNotImpl; }

Error ScanInOrder(size_t pageSize, const FillPage& fill, const DB::ScanPage& page) {
  pageSize = std::max<size_t>(pageSize, 1);
  std::string resume;
  std::vector<Record> out;
  for (bool first = true;; first = false) {
    out.clear();
    if (Error err = fill(first, pageSize, &resume, &out)) return err;
    if (out.empty()) return Error();
    const bool full = out.size() >= pageSize;
    if (Error err = page(out)) return err;
    if (!full) return Error();
  }
}

void splitComposite(std::string_view composite, char separator, Record* r) {
  size_t cut = composite.rfind(separator);
  if (cut == std::string_view::npos) {
    r->ns.clear();
    r->key.assign(composite);
    return;
  }
  r->ns.assign(composite.substr(0, cut));
  r->key.assign(composite.substr(cut + 1));
}

void DB::GetAsync(std::string_view key, Parts ns, std::string* value, Done done) { done(Get(key, ns, value)); }

void DB::SetAsync(std::string_view key, Value value, Parts ns, Done done) { done(Set(key, value, ns)); }

void DB::CreateAsync(std::string_view key, std::string_view value, Parts ns, Done done) {
  done(Create(key, value, ns));
}

void DB::ListAsync(Parts ns, Parts limits, std::vector<std::string>* keys, Done done) {
  done(List(ns, limits, keys));
}

std::string joinPath(Parts parts) {
  std::string joined;
  joinPath(parts, &joined);
  return joined;
}

void joinPath(Parts parts, std::string* out) {
  size_t first = 0;
  while (first < parts.size() && parts[first].empty()) ++first;
  if (first == parts.size()) {
    out->clear();
    return;
  }
  // Parts that are plain names (not empty, no "/", not "." or "..") join
  // into a path that cleaning leaves as it is: the common case, a store's
  // record key, needs no cleaning pass.
  auto plain = [](std::string_view p) {
    return !p.empty() && p != "." && p != ".." && std::memchr(p.data(), '/', p.size()) == nullptr;
  };
  bool allPlain = true;
  size_t n = parts.size() - first - 1;  // the slashes between them
  for (size_t i = first; i < parts.size(); ++i) {
    n += parts[i].size();
    allPlain = allPlain && plain(parts[i]);
  }
  out->resize(n);
  char* p = out->data();
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) *p++ = '/';
    p = platform::PutBytes(p, parts[i]);
  }
  if (!allPlain) *out = platform::Clean(*out);
}

}  // namespace storage
