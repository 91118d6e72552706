/*
 * Runs the command line tool as a child process and describes a store in the forms the tests need:
 * environment for the service, flags for the tool, or an open handle. The same kind, address, user
 * and password feed all of them, so service, tool and test reach the same store.
 */
#include "ctl/helpers.h"

#include <gtest/gtest.h>

#include "support/contract.h"

namespace ctltest {

// Variables the caller passes win; the listed ones it leaves out are unset.
Run Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{kCtlBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> e = env;
  // The tests' own settings never leak into the tool from the outside.
  for (const char* name : {"STORE", "STOREADDR", "STOREUSER", "STOREPASS", "TARNWICK_STOREPASS_FILE",
                           "TARNWICK_ADMIN_TOKEN_FILE"})
    if (!e.count(name)) e[name] = testsupport::kUnset;
  testsupport::Process p(argv, e);
  Run r;
  r.status = p.Wait(std::chrono::seconds(120));
  r.output = p.Output();
  return r;
}

std::map<std::string, std::string> Store::ServiceEnv() const {
  return {{"STORE", kind}, {"STOREADDR", addr}, {"STOREUSER", user}, {"STOREPASS", pass}};
}

// The password travels in a file, named after the side so that two stores can share one directory.
std::vector<std::string> Store::Flags(const std::string& side, const testsupport::TempDir& dir) const {
  std::vector<std::string> f{"-" + side + "-store", kind, "-" + side + "-addr", addr};
  if (!user.empty()) f.insert(f.end(), {"-" + side + "-user", user});
  if (!pass.empty()) {
    std::string file = dir.file(side + "-pass");
    testsupport::WriteFile(file, pass + "\n");
    f.insert(f.end(), {"-" + side + "-pass-file", file});
  }
  return f;
}

// No flag carries the password; SingleEnv supplies it separately.
std::vector<std::string> Store::SingleFlags() const {
  std::vector<std::string> f{"-store", kind, "-storeaddr", addr};
  if (!user.empty()) f.insert(f.end(), {"-storeuser", user});
  return f;
}

std::map<std::string, std::string> Store::SingleEnv() const {
  if (pass.empty()) return {};
  return {{"STOREPASS", pass}};
}

std::unique_ptr<storage::DB> Store::Open() const {
  std::unique_ptr<storage::DB> db;
  storage::Error err = storage::New(storage::TypeFromString(kind), {addr, user, pass}, &db);
  EXPECT_FALSE(err) << kind << ": " << err;
  return db;
}

// A failed open also gives an empty map, but Open has then already recorded a test failure.
std::map<std::string, std::string> Records(const Store& s, const std::string& prefix) {
  auto db = s.Open();
  if (!db) return {};
  auto found = testsupport::ScanUnder(*db, prefix, 1000);
  (void)db->Close();
  return found;
}

}  // namespace ctltest
