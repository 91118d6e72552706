/*
 * Builds the Authorization header value in stages: the request is flattened into one canonical
 * text, that text is hashed into a string to sign, and a key derived from the secret by chained
 * HMACs signs it. The header list is normalised by the same helper for the canonical text and for
 * the SignedHeaders field, so the two agree. Nothing is kept between calls.
 */
#include "storage/minio/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace storage::minio {

namespace {

std::string toHex(const unsigned char* p, size_t n) {
  std::string out;
  platform::AppendHex(std::string_view(reinterpret_cast<const char*>(p), n), &out);
  return out;
}

// Returns the raw digest bytes, not hex, because the result serves as the key of the next HMAC.
// The explicit length matters, since a digest may contain zero bytes.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Header values are signed trimmed, with inner runs of blanks made one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once a later character arrives, so leading and trailing runs vanish:
    // "  a \t b " becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sorted lower-case names with their values (repeated names joined by ",").
std::vector<std::pair<std::string, std::string>> canonicalHeaders(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [name, value] : in.headers) hs.emplace_back(lower(name), canonicalValue(value));
  // The sort must be stable: repeated names become neighbours for the merge below, and their
  // values are joined in the order the caller gave them.
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : hs) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second.append(",").append(h.second);
    } else {
      merged.push_back(std::move(h));
    }
  }
  return merged;
}

std::string signedHeaderNames(const std::vector<std::pair<std::string, std::string>>& hs) {
  std::string out;
  for (const auto& h : hs) {
    if (!out.empty()) out.push_back(';');
    out.append(h.first);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return toHex(digest, sizeof digest);
}

std::string UriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  platform::AppendPercentEncoded(s, keepSlash ? "/" : "", &out);
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting follows encoding because encoding can change the order: raw "-" sorts before "/", but
  // "%2F" sorts before "-".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in) {
  auto hs = canonicalHeaders(in);
  std::string out;
  out.append(in.method).append("\n");
  out.append(UriEncode(in.path, true)).append("\n");
  out.append(CanonicalQuery(in.query)).append("\n");
  for (const auto& [name, value] : hs) out.append(name).append(":").append(value).append("\n");
  // Each header line already ends in a newline, so this one leaves the blank line that closes the
  // header block.
  out.append("\n");
  out.append(signedHeaderNames(hs)).append("\n");
  out.append(in.payloadHash);
  return out;
}

std::string Authorization(const SignInput& in, const Credentials& cred, std::string_view amzDate) {
  std::string_view day = amzDate.substr(0, 8);
  std::string scope = std::string(day) + "/" + cred.region + "/" + cred.service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + Sha256Hex(CanonicalRequest(in));

  // Each step keys the next, in the same order as the parts of scope; changing either order alone
  // invalidates the signature.
  std::string key = hmac("AWS4" + cred.secretKey, day);
  key = hmac(key, cred.region);
  key = hmac(key, cred.service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, toSign);

  return "AWS4-HMAC-SHA256 Credential=" + cred.accessKey + "/" + scope +
         ", SignedHeaders=" + signedHeaderNames(canonicalHeaders(in)) +
         ", Signature=" + toHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

}  // namespace storage::minio
