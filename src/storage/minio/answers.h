// The S3 client's reading of the XML documents that a server answers with,
// apart from the transport: a body goes in, what it says comes out, so that
// fuzzers and tests drive the code that runs. Servers differ in the XML
// namespace they put on S3 documents, and some use a prefix: elements are
// matched by their local name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace storage::minio {

// An error document (<Error><Code>..</Code><Message>..</Message></Error>):
// its code and message, both left as they are where the body is not one.
void ReadErrorDocument(std::string_view body, std::string* code, std::string* message);

// A ListAllMyBucketsResult: the bucket names appended to *names; false,
// with nothing appended, where the body is not one.
bool ReadBucketListing(std::string_view body, std::vector<std::string>* names);

// One page of a ListObjectsV2 answer (ListBucketResult): its keys in the
// server's order (decoded where the page says encoding-type url: form
// encoding, a bad escape kept as sent), whether more pages follow, and the
// token of the next one. False where the body is not a listing.
struct ListingPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next;
};
bool ReadListingPage(std::string_view body, ListingPage* page);

}  // namespace storage::minio
