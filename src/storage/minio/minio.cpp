#include "storage/minio/minio.h"

#include <algorithm>


namespace storage::minio {

namespace {

constexpr std::string_view kContentType = "application/octet-stream";
// Error codes of the server's answers, as the client puts them first.
constexpr std::string_view kNoSuchBucket = "NoSuchBucket:";
constexpr std::string_view kConditionalConflict = "ConditionalRequestConflict:";
constexpr int kConflictAttempts = 3;

}  // namespace

bool isNotExistErr(const Error& err) {
  return err && err.message().find("does not exist") != std::string::npos;
}

Error NewMinio(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<DB>* db) {
  std::unique_ptr<Client> client;
  if (Error err = Client::Make(addr, user, pass, &client)) return err;
  *db = std::make_unique<Minio>(std::move(client));
  return Error();
}

Error Minio::Close() {
  client_.reset();
  return Error();
}

Error Minio::Get(std::string_view key, Parts ns, std::string* value) {
  if (!client_) return ErrClosed;
  std::string bucket = resolveNamespace(ns);
  Error err = client_->GetObject(bucket, key, value);
  if (isNotExistErr(err)) return ErrNotFound;
  return err;
}

Error Minio::Set(std::string_view key, Value value, Parts ns) {
  if (!client_) return ErrClosed;
  std::string bucket = resolveNamespace(ns);
  // Both names are checked before the first request, so a refused name
  // leaves no new bucket behind.
  if (Error err = CheckBucketName(bucket, false)) return err;
  if (Error err = CheckObjectName(key)) return err;
  bool exists = false;
  if (Error err = client_->BucketExists(bucket, &exists)) return err;
  if (!exists) {
    if (Error err = client_->MakeBucket(bucket)) return err;
  }
  return client_->PutObject(bucket, key, value.value_or(std::string_view()), kContentType);
}

Error Minio::Create(std::string_view key, std::string_view value, Parts ns) {
  if (!client_) return ErrClosed;
  std::string bucket = resolveNamespace(ns);
  if (Error err = CheckBucketName(bucket, false)) return err;
  if (Error err = CheckObjectName(key)) return err;
  // The lock and the lookup make Create atomic among this process's
  // callers whatever the server does with the condition; the conditional
  // PUT makes it atomic across processes on a server that honours it.
  platform::MutexLock lock(CreateLock(RecordKey(key, ns)));
  std::string existing;
  Error err = client_->GetObject(bucket, key, &existing);
  if (!err) return ErrExists;
  if (!isNotExistErr(err)) return err;
  if (err.message().starts_with(kNoSuchBucket)) {
    // Concurrent first writes into one namespace all find the bucket
    // missing; those whose creation the server refuses go on when the
    // bucket is there after all.
    if (Error made = client_->MakeBucket(bucket)) {
      bool exists = false;
      if (Error asked = client_->BucketExists(bucket, &exists); asked || !exists) return made;
    }
  }
  for (int attempt = 1;; ++attempt) {
    err = client_->PutObject(bucket, key, value, kContentType, true);
    if (err == ErrPreconditionFailed) return ErrExists;
    // A conditional write that overlaps another one to the same name may be
    // refused with this code; the outcome of the other decides, so ask again.
    if (attempt < kConflictAttempts && err && err.message().starts_with(kConditionalConflict)) continue;
    return err;
  }
}

Error Minio::List(Parts ns, Parts limits, std::vector<std::string>* keys) {
  if (!client_) return ErrClosed;
  std::string bucket = resolveNamespace(ns);
  Limits lim = resolveLimits(limits);
  auto take = [&](const std::string& name) {
    if (name < lim.lower) return true;
    if (name > lim.upper) return false;
    keys->push_back(name);
    return true;
  };
  // A failed listing counts as one last entry with an empty name, which
  // the bounds judge like any other; no error is reported.
  if (Error failed = client_->ListObjects(bucket, take); failed) take(std::string());
  return Error();
}

Error Minio::Delete(std::string_view key, Parts ns) {
  if (!client_) return ErrClosed;
  std::string bucket = resolveNamespace(ns);
  // A name the client refuses names no stored object.
  if (CheckBucketName(bucket, false) || CheckObjectName(key)) return Error();
  Error err = client_->DeleteObject(bucket, key);
  if (isNotExistErr(err)) return Error();
  return err;
}

Error Minio::Scan(std::string_view under, size_t pageSize, const ScanPage& page) {
  if (!client_) return ErrClosed;
  pageSize = std::max<size_t>(pageSize, 1);
  std::vector<std::string> buckets;
  if (Error err = client_->ListBuckets(&buckets)) return err;
  std::vector<std::string> names;
  std::vector<Record> out;
  for (const std::string& bucket : buckets) {
    if (!std::string_view(bucket).starts_with(under)) continue;
    Error failed;
    // Reads the values of the names gathered and hands them on.
    auto flush = [&]() -> Error {
      out.clear();
      for (std::string& name : names) {
        Record r{bucket, std::move(name), std::string()};
        Error err = client_->GetObject(bucket, r.key, &r.value);
        if (isNotExistErr(err)) continue;
        if (err) return err;
        out.push_back(std::move(r));
      }
      names.clear();
      if (out.empty()) return Error();
      return page(out);
    };
    Error listed = client_->ListObjects(bucket, [&](const std::string& name) {
      names.push_back(name);
      if (names.size() < pageSize) return true;
      failed = flush();
      return !failed;
    });
    if (failed) return failed;
    if (listed && !isNotExistErr(listed)) return listed;
    if (Error err = flush()) return err;
  }
  return Error();
}

}  // namespace storage::minio
