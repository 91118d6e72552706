/*
 * Serves TARNWICK_VERSION through a function, so callers need not include its header.
 */
#include "platform/version.h"

#include "tarnwick_version.h"

namespace platform {

std::string_view Version() { return TARNWICK_VERSION; }

}  // namespace platform
