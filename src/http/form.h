// Form and query reading, exposed for tests and fuzzing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes a query component: "+" is a blank, "%XX" a byte. False on a
// malformed escape.
bool QueryUnescape(std::string_view s, std::string* out);

// Appends the fields of an "a=b&c=d" text; malformed pairs are skipped.
void ParseQuery(std::string_view query, FormFields* out);

// The whole form of a request, in the order FormValue searches it.
void ReadForm(std::string_view method, std::string_view contentType, std::string_view body, std::string_view rawQuery,
              FormFields* out);

// How much of a body form reading can use, by the request's method and
// Content-Type: an urlencoded body of POST, PUT or PATCH up to 10 MiB, and
// one byte more (a body over the limit is not read at all, and the byte
// tells that it is over); a multipart body up to 32 MiB (a longer one gives
// no fields); nothing of any other body.
size_t FormBodyLimit(std::string_view method, std::string_view contentType);

}  // namespace http
