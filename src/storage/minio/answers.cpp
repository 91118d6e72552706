/*
 * Parses S3 answers with pugixml into plain strings and lists. Each reader loads the body into a
 * document on its own stack and checks the root element's name before it reads further. Text is
 * copied out before the document goes, since the nodes point into it. An element that is absent
 * reads as empty text or false, not as an error.
 */
#include "storage/minio/answers.h"

#include <pugixml.hpp>

#include "platform/text.h"

namespace storage::minio {

namespace {

// "s3:Key" gives "Key", and a name without a colon comes back whole. The view points into the
// node's own name.
std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child element with the given local name.
pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return pugi::xml_node();
}

// The document element of body where it is named name, else none.
pugi::xml_node rootNamed(pugi::xml_document* doc, std::string_view body, std::string_view name) {
  if (body.empty() || !doc->load_buffer(body.data(), body.size())) return pugi::xml_node();
  pugi::xml_node root = doc->document_element();
  return root && localName(root.name()) == name ? root : pugi::xml_node();
}

}  // namespace

void ReadErrorDocument(std::string_view body, std::string* code, std::string* message) {
  pugi::xml_document doc;
  pugi::xml_node root = rootNamed(&doc, body, "Error");
  if (!root) return;
  *code = child(root, "Code").text().as_string();
  *message = child(root, "Message").text().as_string();
}

bool ReadBucketListing(std::string_view body, std::vector<std::string>* names) {
  pugi::xml_document doc;
  pugi::xml_node root = rootNamed(&doc, body, "ListAllMyBucketsResult");
  if (!root) return false;
  // An absent Buckets gives a null node, over which the loop does nothing: the result is true with
  // no names.
  pugi::xml_node buckets = child(root, "Buckets");
  for (pugi::xml_node b = buckets.first_child(); b; b = b.next_sibling()) {
    if (b.type() != pugi::node_element || localName(b.name()) != "Bucket") continue;
    names->push_back(child(b, "Name").text().as_string());
  }
  return true;
}

bool ReadListingPage(std::string_view body, ListingPage* page) {
  *page = ListingPage();
  pugi::xml_document doc;
  pugi::xml_node root = rootNamed(&doc, body, "ListBucketResult");
  if (!root) return false;
  // Applies to every key of the page, so it is read before the loop; the continuation token below
  // is taken undecoded.
  const bool urlEncoded = std::string_view(child(root, "EncodingType").text().as_string()) == "url";
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || localName(c.name()) != "Contents") continue;
    std::string key = child(c, "Key").text().as_string();
    page->keys.push_back(urlEncoded ? platform::PercentDecodeLenient(key, true) : std::move(key));
  }
  page->truncated = child(root, "IsTruncated").text().as_bool();
  page->next = child(root, "NextContinuationToken").text().as_string();
  return true;
}

}  // namespace storage::minio
