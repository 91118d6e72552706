// The process's standard logger: one line per call on standard error, each
// beginning with the local date and time ("2006/01/02 15:04:05 ").
// Safe to call from any thread; lines never interleave.
#pragma once

#include <string_view>

namespace platform {

void Log(std::string_view message);

}  // namespace platform
