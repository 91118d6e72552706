// End-to-end checks of a store kind through the service binary.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// Registers a fresh user and authorizes it, stops the service with sig,
// starts it again on the same settings and checks that the user is still
// registered (409) and gets the same access value. For SIGTERM the stop
// must also be orderly (exit status 0).
void CheckRecordsSurviveRestart(const std::map<std::string, std::string>& env, int sig);

// Two service processes on the same settings (one shared store): a user
// registered through the first is refused (409) by the second, and both hand
// out the same access value.
void CheckProcessesShareRecords(const std::map<std::string, std::string>& env);

}  // namespace testsupport
