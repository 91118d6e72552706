// AWS Signature Version 4 for S3 requests, over OpenSSL's SHA-256 and HMAC.
//
// The signer is pure: it sees only the request's method, path, query,
// headers and payload hash, plus the credentials and the request time, so
// the same inputs always give the same Authorization header.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage::minio {

// Lower-case hex of the SHA-256 digest of data.
std::string Sha256Hex(std::string_view data);

// The SHA-256 digest of the empty payload, sent for requests without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encoding as S3 wants it in the canonical request and on the wire:
// A-Z a-z 0-9 "-" "." "_" "~" stay, every other byte becomes %XX with
// upper-case hex. With keepSlash, "/" stays too (for paths).
std::string UriEncode(std::string_view s, bool keepSlash);

struct SignInput {
  std::string method;                                         // "GET", "PUT", ...
  std::string path;                                           // raw (not encoded), starts with "/"
  std::vector<std::pair<std::string, std::string>> query;     // raw names and values
  std::vector<std::pair<std::string, std::string>> headers;   // all headers to sign, host included
  std::string payloadHash;                                    // hex SHA-256 of the body
};

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string region = "us-east-1";
  std::string service = "s3";
};

// The canonical query string: names and values encoded, pairs sorted by
// encoded name, then by encoded value, joined by "&".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The canonical request of the signing process (exposed for tests).
std::string CanonicalRequest(const SignInput& in);

// The value of the Authorization header for the request at amzDate
// ("YYYYMMDDTHHMMSSZ", UTC; the same text must be sent as x-amz-date).
std::string Authorization(const SignInput& in, const Credentials& cred, std::string_view amzDate);

}  // namespace storage::minio
