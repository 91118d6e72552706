// Lexical cleaning of slash-separated paths. No file system is consulted.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Clean returns the shortest path equivalent to p by purely lexical
// processing, applying these rules until nothing changes:
//   1. every run of slashes becomes one slash;
//   2. every "." element is removed;
//   3. every ".." element is removed together with the non-".." element
//      before it;
//   4. ".." elements that begin a rooted path are removed ("/.." is "/");
//      in a path that is not rooted they are kept;
//   5. a trailing slash is removed unless the result is "/".
// The empty result becomes ".".
std::string Clean(std::string_view p);

// Clean into a caller-owned buffer (its capacity is reused).
void CleanInto(std::string_view p, std::string* out);

}  // namespace platform
