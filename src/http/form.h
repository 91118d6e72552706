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

}  // namespace http
