// Random UUID text over the system's cryptographically secure random source.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Raised when the random source fails. This is the one failure that unwinds
// instead of being returned: it abandons the request that needed the random
// bytes (the HTTP layer catches it, logs it and drops the connection).
class RandomSourceFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new RFC 4122 version 4 UUID as 36 lowercase hexadecimal characters in
// groups of 8-4-4-4-12. Throws RandomSourceFailure when getrandom(2) fails.
std::string NewUUID();

// For tests: while set, NewUUID fails as if the random source had failed.
void SetRandomFailureForTesting(bool fail);

}  // namespace platform
