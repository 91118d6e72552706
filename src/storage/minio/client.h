// A small S3 client: path-style requests (scheme://endpoint/bucket/object)
// over libcurl, signed with AWS Signature Version 4 when both credentials
// are given and sent anonymously otherwise.
//
// Thread safety: a Client may be called from many threads at once. Its
// settings are fixed at construction; the only shared mutable state is the
// pool of idle curl handles, guarded by a mutex. Each request takes a handle
// out of the pool for itself (making a new one when the pool is empty) and
// puts it back afterwards, so a curl handle is never used by two threads at
// once while its connections are still reused between requests.
//
// Names are checked before anything is sent: a refused bucket or object name
// fails the call with the client's error and no request goes out. Errors
// never contain the secret key.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/thread_annotations.h"
#include "storage/minio/sign.h"

namespace storage::minio {

using Error = platform::Error;

// The bucket naming rules: 3 to 63 characters, not blank, not an IPv4
// address, no "..", first and last a letter or digit, the others letters,
// digits, ".", "-", "_" or ":". strict (demanded to create a bucket) allows
// only lower-case letters, digits, "." and "-".
Error CheckBucketName(std::string_view name, bool strict);

// Object names: not blank, at most 1024 bytes, valid UTF-8.
Error CheckObjectName(std::string_view name);

// A conditional PUT found an object under the name (status 412).
extern const Error ErrPreconditionFailed;  // "PreconditionFailed: At least one of the pre-conditions you specified did not hold"

class Client {
 public:
  // addr is "host", "host:port" or either after "https://" (which selects
  // HTTPS with curl's default certificate checks); the host is an IP address
  // or a domain name. Anything else is refused with an error naming addr.
  // Sends nothing.
  static Error Make(const std::string& addr, const std::string& accessKey, const std::string& secretKey,
                    std::unique_ptr<Client>* out);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "http://endpoint" or "https://endpoint": where requests go.
  const std::string& BaseURL() const { return base_; }
  // True when requests carry a signature.
  bool Signs() const { return !cred_.accessKey.empty() && !cred_.secretKey.empty(); }

  // GET of the object into *body. A server error gives an error with its
  // code and message ("NoSuchKey: The specified key does not exist.").
  // A transfer that fails after a successful status leaves the bytes read
  // before the failure in *body beside the error.
  Error GetObject(std::string_view bucket, std::string_view object, std::string* body);

  // HEAD of the bucket: *exists is true for 2xx, false for 404; any other
  // answer is an error.
  Error BucketExists(std::string_view bucket, bool* exists);

  // PUT of the bucket, with no location constraint (region us-east-1).
  Error MakeBucket(std::string_view bucket);

  // PUT of the object with its length given in advance. With ifAbsent the
  // request carries "If-None-Match: *" (signed like every header): a
  // server that honours it stores the object only where none is and
  // answers 412 otherwise, which gives ErrPreconditionFailed. A server that
  // ignores the header replaces the object as a plain PUT does.
  Error PutObject(std::string_view bucket, std::string_view object, std::string_view data,
                  std::string_view contentType, bool ifAbsent = false);

  // DELETE of the object; S3 answers success for a missing object too.
  Error DeleteObject(std::string_view bucket, std::string_view object);

  // GET of the service root: the names of every bucket, appended to *names.
  Error ListBuckets(std::vector<std::string>* names);

  // ListObjectsV2 over the whole bucket (no prefix, no delimiter), in pages
  // of up to 1000 names, in the server's order. visit returns false to stop;
  // no further page is fetched then. An error ends the listing.
  Error ListObjects(std::string_view bucket, const std::function<bool(const std::string&)>& visit);

 private:
  struct Request;
  struct Response;
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  Client(std::string base, std::string host, Credentials cred) : base_(std::move(base)), host_(std::move(host)), cred_(std::move(cred)) {}

  Error perform(const Request& req, Response* resp);
  HandlePtr takeHandle();
  void giveHandle(HandlePtr h);

  const std::string base_;  // scheme://host[:port]
  const std::string host_;  // the Host header: host[:port]
  const Credentials cred_;

  // Guards the idle handles, taken and given back by calls on any thread.
  platform::Mutex mu_;
  std::vector<HandlePtr> idle_ GUARDED_BY(mu_);  // curl handles not in use
};

}  // namespace storage::minio
