// The S3 object store kind ("minio"): the namespace is the bucket, the key
// the object name, the value the object's content. Buckets are made on the
// first write into a namespace. Works with any S3-compatible server.
//
// Get: GET of the object; a missing object or bucket (the server's error text
// contains "does not exist") gives ErrNotFound, every other failure the
// client's error. Set: HEAD of the bucket, PUT of the bucket when it is
// missing, PUT of the object (an absent value is stored as an empty object).
// List: the bucket's names in the server's ascending order between the
// limits; a failed listing ends it silently with what was gathered.
// Create: under the record's in-process lock, GET of the object (found:
// ErrExists), PUT of the bucket when it is missing, then PUT of the object
// with "If-None-Match: *" (412 Precondition Failed: ErrExists). A server
// that honours the condition stores the object once whichever process asks;
// one that ignores it (the S3 test server s3rver does) replaces the object,
// so across processes Create is only as atomic as the server makes it, and
// CreateIsAtomic() answers false.
//
// Guarded by the S3 client alone: its settings never change after
// construction and its pool of curl handles sits under a mutex, each call
// using a handle of its own, so concurrent calls need no lock here. Two
// first writes into one new namespace may both find the bucket missing; one
// creation then fails with the server's error. Close drops the client; it
// is never concurrent with a call (the store contract's lifecycle rule), and
// every call after it fails with ErrClosed.
#pragma once

#include <memory>
#include <string>

#include "storage/db.h"
#include "storage/minio/client.h"

namespace storage::minio {

class Minio : public DB {
 public:
  explicit Minio(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  Error Close() override;
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;
  Error Create(std::string_view key, std::string_view value, Parts ns) override;
  // The condition of Create is the server's to honour; nothing here can
  // tell whether it does.
  bool CreateIsAtomic() const override { return false; }
  // Every call is a request to the server, answered in the call.
  bool Waits(Call) const override { return true; }
  // DeleteObject (the server answers success for a missing object).
  Error Delete(std::string_view key, Parts ns) override;
  // Every bucket (ListBuckets), its objects in listing order, each read
  // with GetObject; a bucket or object gone since it was listed is passed
  // over.
  Error Scan(std::string_view under, size_t pageSize, const ScanPage& page) override;

  // The client, for callers that need to see where it sends requests.
  const Client* client() const { return client_.get(); }

 private:
  std::unique_ptr<Client> client_;
};

// True when err is an error whose text contains "does not exist".
bool isNotExistErr(const Error& err);

// The constructor the kinds table calls (storage/table.cpp). On success *db
// holds the new store; on error it is left empty and no usable store exists.
Error NewMinio(const std::string& addr, const std::string& user, const std::string& pass,
               std::unique_ptr<DB>* db);

}  // namespace storage::minio
