// Running tarnwickctl and the service over the store kinds of the tool's
// tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"
#include "support/support.h"

namespace ctltest {

inline const char* kCtlBinary = TARNWICKCTL_BIN;

struct Run {
  int status = -1;
  std::string output;  // standard error and output
};

// Runs tarnwickctl with args (and env added to this process's) to its end.
Run Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// One store: its kind and the three factory parameters, as the service
// takes them (STORE, STOREADDR, STOREUSER, STOREPASS).
struct Store {
  std::string kind, addr, user, pass;

  // The environment that starts the service on it.
  std::map<std::string, std::string> ServiceEnv() const;
  // The tool's flags for it as the from or to side of copy and verify; the
  // password goes into a file under dir.
  std::vector<std::string> Flags(const std::string& side, const testsupport::TempDir& dir) const;
  // The single-store flags, and the environment with its password.
  std::vector<std::string> SingleFlags() const;
  std::map<std::string, std::string> SingleEnv() const;
  // Opens it in this process (the service must not be running on a local
  // kind).
  std::unique_ptr<storage::DB> Open() const;
};

// Every record of the store in a namespace that begins with prefix
// ("" for all), as "namespace|key" -> value.
std::map<std::string, std::string> Records(const Store& s, const std::string& prefix = "");

}  // namespace ctltest
