/*
 * Speaks the S3 REST protocol over libcurl. The bucket and object calls check the names they take,
 * build a Request and hand it to perform, which signs it, sends it on a curl handle from an idle
 * pool and fills a Response. An error from perform means the transfer failed; a refusal by the
 * server arrives as a status, which the calls turn into errors themselves. The lock covers the
 * pool and is not held during a transfer, so calls can run in parallel.
 */
#include "storage/minio/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>


#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/text.h"
#include "storage/minio/answers.h"

namespace storage::minio {

namespace {

// Connection set-up gets this long; after that a transfer is only given up
// when it stalls (fewer than kLowSpeedBytes per second for kLowSpeedSeconds),
// so large objects on slow links still complete.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;
// Idle handles kept for reuse; more are made when needed and dropped after.
constexpr size_t kMaxIdleHandles = 32;

// curl_global_init must run before the first handle is made, and call_once keeps threads that
// build clients at the same time from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

bool isIPv4(std::string_view s) {
  std::string str(s);
  in_addr a{};
  return inet_pton(AF_INET, str.c_str(), &a) == 1;
}

bool isIPv6(std::string_view s) {
  std::string str(s);
  in6_addr a{};
  return inet_pton(AF_INET6, str.c_str(), &a) == 1;
}

// Four dot-separated runs of digits, as S3 refuses them for bucket names
// (also when a run is out of range, so "999.1.1.1" is refused as well).
bool looksLikeIPv4(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  // The bound is <= so that a trailing dot gets one more round and fails on its empty run.
  // 1.2.3.4.5 ends with five groups and is no match either.
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i) return false;
    ++groups;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return groups == 4;
}

// Lengths follow DNS, with underscores let through as well. A trailing or double dot leaves an
// empty label and is refused.
bool isDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (end == s.size()) break;
    start = end + 1;
  }
  return true;
}

// At most five digits keep v at 99999 or less, so it cannot overflow before the range test.
// Leading zeros pass: 00080 counts as 80.
bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  long v = 0;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Splits an endpoint into the host as it goes into a URL and a Host header
// ("[v6]" bracketed) and the port text (maybe empty). False when it is not
// a host or host:port.
bool parseEndpoint(std::string_view ep, std::string* host) {
  if (ep.empty()) return false;
  std::string_view h = ep, port;
  bool v6 = false;
  if (ep.front() == '[') {
    size_t close = ep.find(']');
    if (close == std::string_view::npos) return false;
    h = ep.substr(1, close - 1);
    std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!isPort(port)) return false;
    }
    if (!isIPv6(h)) return false;
    v6 = true;
  } else if (ep.find(':') != ep.rfind(':')) {
    if (!isIPv6(ep)) return false;  // a bare IPv6 address, no port
    v6 = true;
  } else if (size_t colon = ep.find(':'); colon != std::string_view::npos) {
    h = ep.substr(0, colon);
    port = ep.substr(colon + 1);
    if (!isPort(port)) return false;
  }
  if (!v6 && !isIPv4(h) && !isDomainName(h)) return false;
  *host = v6 ? "[" + std::string(h) + "]" : std::string(h);
  if (!port.empty()) host->append(":").append(port);
  return true;
}

// n is the number of continuation bytes the lead byte announces, and cp gathers the code point,
// six bits from each. E2 82 AC gives n = 2 and cp = 2, then 0x82, then 0x20AC.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before s[i + k] could read past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// UTC in the basic ISO 8601 form that AWS signature version 4 uses. gmtime_r fills a local tm,
// where gmtime would share one between threads.
std::string amzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

struct Upload {
  std::string_view body;
  size_t pos = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  size_t len = std::min(size * n, up->body.size() - up->pos);
  std::memcpy(buf, up->body.data() + up->pos, len);
  up->pos += len;
  return len;
}

// curl rewinds the body when it sends a request again on a fresh connection
// (a reused connection that the server had closed meanwhile).
int seekBody(void* userp, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(userp);
  // The sign is tested before the cast, which would turn a negative offset into a huge one. An
  // offset equal to the size is allowed: nothing is left to send.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > up->body.size()) return CURL_SEEKFUNC_CANTSEEK;
  up->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// curl may deliver one answer in many pieces, so they are appended. Returning a count other than
// the one given makes curl abort the transfer.
size_t writeBody(char* p, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(p, size * n);
  return size * n;
}

// Owns the header list, which curl does not copy, so it must outlive the transfer. A failed append
// leaves the old list intact; list is therefore replaced only on success, and the destructor frees
// what was added.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string statusCode(long status) {
  switch (status) {
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 411: return "MissingContentLength";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return "UnexpectedStatus";
  }
}

}  // namespace

Error CheckBucketName(std::string_view name, bool strict) {
  if (isBlank(name)) return Error::New("Bucket name cannot be empty");
  if (name.size() < 3) return Error::New("Bucket name cannot be shorter than 3 characters");
  if (name.size() > 63) return Error::New("Bucket name cannot be longer than 63 characters");
  if (looksLikeIPv4(name)) return Error::New("Bucket name cannot be an ip address");
  if (name.find("..") != std::string_view::npos) return Error::New("Bucket name contains invalid characters");
  auto edge = [&](unsigned char c) { return strict ? (std::islower(c) || std::isdigit(c)) : std::isalnum(c); };
  auto inner = [&](unsigned char c) {
    if (strict) return std::islower(c) || std::isdigit(c) || c == '.' || c == '-';
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
  };
  // The length test above guarantees that front and back exist. The loop covers the characters
  // between them, 1 to size - 2.
  bool ok = edge(name.front()) && edge(name.back());
  for (size_t i = 1; ok && i + 1 < name.size(); ++i) ok = inner(name[i]);
  if (!ok) return Error::New("Bucket name contains invalid characters");
  return Error();
}

Error CheckObjectName(std::string_view name) {
  if (isBlank(name)) return Error::New("Object name cannot be empty");
  if (name.size() > 1024) return Error::New("Object name cannot be longer than 1024 characters");
  if (!validUtf8(name)) return Error::New("Object name with non UTF-8 strings are not supported");
  return Error();
}

struct Client::Handle {
  CURL* curl = nullptr;
};

void Client::HandleDeleter::operator()(Handle* h) const {
  if (h->curl) curl_easy_cleanup(h->curl);
  delete h;
}

const Error ErrPreconditionFailed =
    Error::New("PreconditionFailed: At least one of the pre-conditions you specified did not hold");

// The input of one perform call; the defaults describe a GET of the service root. The views are
// borrowed and must outlive the call. method and upload have to agree, since the signature covers
// method while curl sends a PUT because of upload.
struct Client::Request {
  const char* method = "GET";
  std::string_view bucket;
  std::string_view object;
  std::vector<std::pair<std::string, std::string>> query;
  std::string_view body;
  std::string_view contentType;
  bool upload = false;
  bool ifNoneMatch = false;  // "If-None-Match: *"
};

struct Client::Response {
  long status = 0;
  std::string body;
};

Error Client::Make(const std::string& addr, const std::string& accessKey, const std::string& secretKey,
                   std::unique_ptr<Client>* out) {
  static constexpr std::string_view kHttps = "https://";
  bool secure = std::string_view(addr).substr(0, kHttps.size()) == kHttps;
  std::string endpoint = secure ? addr.substr(kHttps.size()) : addr;
  std::string host;
  if (!parseEndpoint(endpoint, &host)) {
    return Error::New("Endpoint: " + endpoint + " does not follow ip address or domain name standards.");
  }
  globalInit();
  Credentials cred;
  cred.accessKey = accessKey;
  cred.secretKey = secretKey;
  out->reset(new Client((secure ? "https://" : "http://") + host, host, std::move(cred)));
  return Error();
}

Client::~Client() = default;

// Takes the handle given back last. With none idle, a new one is made outside the lock; its curl
// may be null, which the caller has to test.
Client::HandlePtr Client::takeHandle() {
  {
    platform::MutexLock lock(mu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  HandlePtr h(new Handle);
  h->curl = curl_easy_init();
  return h;
}

void Client::giveHandle(HandlePtr h) {
  // Reset drops this request's options but keeps the live connections.
  curl_easy_reset(h->curl);
  platform::MutexLock lock(mu_);
  // With the pool full, h is not moved from, and its deleter frees the curl handle and its
  // connections.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

// Sends one request and waits for the answer. An error means that the request could not be built
// or the transfer failed; an HTTP status such as 404 is left in resp for the caller to judge.
Error Client::perform(const Request& req, Response* resp) {
  std::string path = "/" + std::string(req.bucket);
  if (!req.object.empty()) path.append("/").append(req.object);
  std::string url = base_ + UriEncode(path, true);
  if (!req.query.empty()) url.append("?").append(CanonicalQuery(req.query));

  std::string date = amzDateNow();
  std::string payloadHash = req.body.empty() ? std::string(kEmptyPayloadHash) : Sha256Hex(req.body);
  SignInput sign;
  sign.method = req.method;
  // The signer gets the plain path and query pairs, while the URL carries their encoded form. Both
  // must describe the same request, or the server refuses the signature.
  sign.path = path;
  sign.query = req.query;
  // The loop below sends this same list, so that the server sees the headers as they were signed.
  // Host is among them to make curl send the very text that was signed.
  sign.headers = {{"host", host_}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}};
  if (!req.contentType.empty()) sign.headers.emplace_back("content-type", std::string(req.contentType));
  if (req.ifNoneMatch) sign.headers.emplace_back("if-none-match", "*");
  sign.payloadHash = payloadHash;

  SList headers;
  bool ok = true;
  for (const auto& [name, value] : sign.headers) ok = ok && headers.add(name + ": " + value);
  if (Signs()) ok = ok && headers.add("Authorization: " + Authorization(sign, cred_, date));
  ok = ok && headers.add("Expect:");  // no 100-continue round trip before a body
  ok = ok && headers.add("User-Agent: tarnwick");
  if (!ok) return Error::New(std::string(req.method) + " " + url + ": out of memory");

  HandlePtr h = takeHandle();
  if (!h->curl) return Error::New(std::string(req.method) + " " + url + ": cannot make a curl handle");
  CURL* c = h->curl;
  // curl holds bare pointers to errbuf, up and the header list, all locals of this call.
  // giveHandle resets the handle before they go out of scope.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Upload up{req.body};
  resp->body.clear();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // object names with "." and ".." segments go as they are
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp->body);
  // A GET needs no branch, as it is the default of a reset handle. For HEAD, NOBODY keeps curl
  // from waiting for a body that Content-Length announces.
  if (std::string_view(req.method) == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (std::string_view(req.method) == "DELETE") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");  // a handle is reset before its next use
  } else if (req.upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &up);
    // A known size makes curl send Content-Length instead of a chunked body; MakeBucket's empty
    // body goes out with length 0.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  // Must come before giveHandle, which resets the handle and may pass it to another thread. A
  // transfer cut off after the headers has both an error and a status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp->status);
  giveHandle(std::move(h));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::New(std::string(req.method) + " " + url + ": " + why);
  }
  return Error();
}

namespace {

// The error of a non-2xx answer: the server's Code and Message from its error
// document; for an answer without one (HEAD has no body), a missing bucket or
// key in S3's own words and other statuses by their number.
Error responseError(long status, const std::string& body, std::string_view object) {
  // Both stay empty when the body is no error document, and each is then filled in by itself. A
  // HEAD answered with 403 gives "AccessDenied: the server answered with status 403".
  std::string code, message;
  ReadErrorDocument(body, &code, &message);
  if (code.empty() && status == 404) {
    code = object.empty() ? "NoSuchBucket" : "NoSuchKey";
  }
  if (message.empty()) {
    if (code == "NoSuchBucket") {
      message = "The specified bucket does not exist.";
    } else if (code == "NoSuchKey") {
      message = "The specified key does not exist.";
    } else {
      message = "the server answered with status " + std::to_string(status);
    }
  }
  if (code.empty()) code = statusCode(status);
  return Error::New(code + ": " + message);
}

bool success(long status) { return status >= 200 && status < 300; }

}  // namespace

Error Client::GetObject(std::string_view bucket, std::string_view object, std::string* body) {
  if (Error err = CheckBucketName(bucket, false)) return err;
  if (Error err = CheckObjectName(object)) return err;
  Request req;
  req.bucket = bucket;
  req.object = object;
  Response resp;
  Error err = perform(req, &resp);
  // A failure before any answer leaves the status at 0, so err is returned. When a transfer breaks
  // after a 2xx status, body gets the part that arrived and err is returned with it: body is
  // complete only when the error is empty.
  if (!success(resp.status)) {
    body->clear();
    return err ? err : responseError(resp.status, resp.body, object);
  }
  *body = std::move(resp.body);
  return err;
}

Error Client::BucketExists(std::string_view bucket, bool* exists) {
  *exists = false;
  if (Error err = CheckBucketName(bucket, false)) return err;
  Request req;
  req.method = "HEAD";
  req.bucket = bucket;
  Response resp;
  if (Error err = perform(req, &resp)) return err;
  // The one status that means no. A 403, say, is returned as an error, with exists still false.
  if (resp.status == 404) return Error();
  if (!success(resp.status)) return responseError(resp.status, resp.body, "");
  *exists = true;
  return Error();
}

Error Client::MakeBucket(std::string_view bucket) {
  if (Error err = CheckBucketName(bucket, true)) return err;
  Request req;
  req.method = "PUT";
  req.bucket = bucket;
  // Without this, perform would send a GET although the signature says PUT.
  req.upload = true;
  Response resp;
  if (Error err = perform(req, &resp)) return err;
  if (!success(resp.status)) return responseError(resp.status, resp.body, "");
  return Error();
}

Error Client::PutObject(std::string_view bucket, std::string_view object, std::string_view data,
                        std::string_view contentType, bool ifAbsent) {
  if (Error err = CheckBucketName(bucket, false)) return err;
  if (Error err = CheckObjectName(object)) return err;
  Request req;
  req.method = "PUT";
  req.bucket = bucket;
  req.object = object;
  req.body = data;
  req.contentType = contentType;
  req.upload = true;
  req.ifNoneMatch = ifAbsent;
  Response resp;
  if (Error err = perform(req, &resp)) return err;
  // With If-None-Match: * the server answers 412 when the object already exists. The fixed error
  // lets callers tell this from other failures.
  if (ifAbsent && resp.status == 412) return ErrPreconditionFailed;
  if (!success(resp.status)) return responseError(resp.status, resp.body, object);
  return Error();
}

Error Client::DeleteObject(std::string_view bucket, std::string_view object) {
  if (Error err = CheckBucketName(bucket, false)) return err;
  if (Error err = CheckObjectName(object)) return err;
  Request req;
  req.method = "DELETE";
  req.bucket = bucket;
  req.object = object;
  Response resp;
  if (Error err = perform(req, &resp)) return err;
  if (!success(resp.status)) return responseError(resp.status, resp.body, object);
  return Error();
}

Error Client::ListBuckets(std::vector<std::string>* names) {
  Request req;  // GET of the service root
  Response resp;
  if (Error err = perform(req, &resp)) return err;
  if (!success(resp.status)) return responseError(resp.status, resp.body, "");
  if (!ReadBucketListing(resp.body, names))
    return Error::New("GET " + base_ + "/: malformed bucket listing from the server");
  return Error();
}

// Hands the keys to visit page by page; visit returning false ends the walk, which is no error. A
// later page can fail after the keys of earlier ones were visited.
Error Client::ListObjects(std::string_view bucket, const std::function<bool(const std::string&)>& visit) {
  if (Error err = CheckBucketName(bucket, false)) return err;
  std::string token;
  for (;;) {
    Request req;
    req.bucket = bucket;
    // encoding-type=url lets names with bytes that XML cannot carry through;
    // a server that ignores it sends the names as they are and says nothing
    // of an encoding, so names are decoded only when the answer says so.
    req.query = {{"list-type", "2"}, {"max-keys", "1000"}, {"encoding-type", "url"}};
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    Response resp;
    if (Error err = perform(req, &resp)) return err;
    if (!success(resp.status)) return responseError(resp.status, resp.body, "");

    ListingPage page;
    if (!ReadListingPage(resp.body, &page)) {
      return Error::New("GET " + base_ + "/" + UriEncode(bucket, true) + ": malformed listing from the server");
    }
    for (const std::string& key : page.keys)
      if (!visit(key)) return Error();
    // A truncated page without a new token would repeat itself: stop there.
    if (!page.truncated || page.next.empty() || page.next == token) return Error();
    token = std::move(page.next);
  }
}

}  // namespace storage::minio
