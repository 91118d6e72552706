// Reading the request target of a request line.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Splits a request target into its decoded path (percent escapes resolved;
// "+" stays "+") and its raw query (the text after the first "?").
// Accepts the origin form "/p?q", the absolute form "http://host/p?q" and
// "*". False for anything else or for a malformed escape in the path.
bool SplitTarget(std::string_view target, std::string* path, std::string* rawQuery);

}  // namespace http
