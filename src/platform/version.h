// The build's version text: the project version, and after a "+" the source
// tree's `git describe --always --dirty` when the build had a git work tree
// ("0.1.0+d9782f7-dirty"); the project version alone otherwise ("0.1.0").
#pragma once

#include <string_view>

namespace platform {

std::string_view Version();

}  // namespace platform
