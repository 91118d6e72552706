// The S3 client's readers of the documents a server answers with, fed the
// input as a body: a listing page, a bucket listing and an error document.
// Whatever the body, each reader ends; a listing page gives at most one
// key per Contents element, and is accepted only where the body names a
// ListBucketResult (likewise a bucket listing).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "storage/minio/answers.h"

namespace {

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  storage::minio::ListingPage page;
  if (storage::minio::ReadListingPage(body, &page)) {
    CHECK(body.find("ListBucketResult") != std::string_view::npos);
    CHECK(page.keys.size() <= count(body, "Contents"));
  } else {
    CHECK(page.keys.empty() && !page.truncated && page.next.empty());
  }

  std::vector<std::string> names;
  if (storage::minio::ReadBucketListing(body, &names)) {
    CHECK(body.find("ListAllMyBucketsResult") != std::string_view::npos);
    CHECK(names.size() <= count(body, "Bucket"));
  } else {
    CHECK(names.empty());
  }

  std::string code = "unset", message = "unset";
  storage::minio::ReadErrorDocument(body, &code, &message);
  if (body.find("Error") == std::string_view::npos) CHECK(code == "unset" && message == "unset");
  return 0;
}
