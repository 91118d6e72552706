// The service settings, filled once at start by Refresh and only read
// afterwards (no lock needed: they are written before any other thread
// exists).
#pragma once

#include <string>

namespace config {

extern std::string Port;       // ":" followed by the port text
extern std::string Store;      // the store kind's name
extern std::string StoreAddr;  // store address (default: a fresh temporary directory)
extern std::string StoreUser;
extern std::string StorePass;  // never printed

// Reads the settings from flags, environment and defaults. On a parse error
// (or -h) it writes the error to standard error and ends the process with
// status 2.
void Refresh(int argc, char** argv);

}  // namespace config
