// Form reading: URL-encoded bodies and queries, and multipart/form-data.
// The input's first line is the Content-Type, its second the raw query, the
// rest the body; the first byte chooses the method.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/form.h"
#include "check.h"


namespace {


std::string_view takeLine(std::string_view* in) {
  size_t nl = in->find('\n');
  std::string_view line = in->substr(0, nl);
  *in = nl == std::string_view::npos ? std::string_view() : in->substr(nl + 1);
  return line;
}

size_t count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

std::string escapeAll(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* methods[] = {"POST", "GET", "PUT", "PATCH", "DELETE", "post"};
  std::string_view method = methods[data[0] % 6];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view contentType = takeLine(&in);
  std::string_view query = takeLine(&in);
  std::string_view body = in;

  http::FormFields fields;
  http::ReadForm(method, contentType, body, query, &fields);

  // The query alone: at most one field per "&"-separated piece, and every
  // field survives being escaped and read again.
  http::FormFields q;
  http::ParseQuery(query, &q);
  CHECK(q.size() <= count(query, '&') + 1);
  for (const auto& [k, v] : q) {
    http::FormFields again;
    http::ParseQuery(escapeAll(k) + "=" + escapeAll(v), &again);
    CHECK(again.size() == 1 && again[0].first == k && again[0].second == v);
  }
  // Every field comes from the query, the body, or (multipart) is a slice
  // of the body; never more fields than the texts have pieces.
  size_t bound = q.size() + count(body, '&') + 1 + count(body, '\n') + 1;
  CHECK(fields.size() <= bound);

  std::string out;
  if (http::QueryUnescape(body, &out)) CHECK(out.size() <= body.size());
  return 0;
}
