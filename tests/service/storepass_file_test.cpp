// The store password from a file named by TARNWICK_STOREPASS_FILE (as
// systemd's LoadCredential= hands one over): read, one trailing newline
// dropped, only when neither -storepass nor STOREPASS is given; a file that
// cannot be read stops the start naming it, and what it holds is never
// shown. Against the test Redis, which has a password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.h"

namespace {

using namespace testsupport;

struct Redis {
  std::string addr, pass;
};

Redis redis() { return {Env("TW_REDIS_ADDR"), Env("TW_REDIS_PASS")}; }

TEST(StorePassFile, GivesThePasswordWhenNoOtherSourceDoes) {
  const Redis r = redis();
  if (r.addr.empty() || r.pass.empty()) GTEST_SKIP() << "TW_REDIS_ADDR and TW_REDIS_PASS are not set";
  TempDir dir;
  // What the store makes of the password in use: it serves, it refuses
  // every call (no password: 500), or AUTH fails and so does the start.
  enum Outcome { Serves, Refuses, EndsTheStart };
  struct Case {
    const char* what;
    std::string file;  // the file's content
    std::vector<std::string> args;
    std::string storePass;  // STOREPASS, or kUnset
    Outcome outcome;
    bool fileIgnored;  // the start says the file is not read
  } cases[] = {
      {"the file, its newline dropped", r.pass + "\n", {}, kUnset, Serves, false},
      {"the file without a newline", r.pass, {}, kUnset, Serves, false},
      {"only one newline dropped", r.pass + "\n\n", {}, kUnset, EndsTheStart, false},
      {"STOREPASS wins", "wrong\n", {}, r.pass, Serves, true},
      {"-storepass wins", "wrong\n", {"-storepass", r.pass}, kUnset, Serves, true},
      // Defined but empty is given too: no password is sent, and the file
      // with the right one is not read.
      {"an empty STOREPASS wins", r.pass + "\n", {}, "", Refuses, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("storepass");
    WriteFile(file, c.file);
    std::map<std::string, std::string> env = {{"STORE", "redis"},       {"STOREADDR", r.addr},
                                              {"STOREUSER", ""},        {"STOREPASS", c.storePass},
                                              {"TARNWICK_STOREPASS_FILE", file}};
    std::string out;
    if (c.outcome == EndsTheStart) {
      env["PORT"] = std::to_string(FreePort());
      std::vector<std::string> argv{kServiceBinary};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Process p(argv, env);
      EXPECT_EQ(p.Wait(), 2);
      out = p.Output();
      EXPECT_NE(out.find("WRONGPASS"), std::string::npos) << out;
    } else {
      auto svc = StartService(c.args, env);
      ASSERT_TRUE(svc);
      EXPECT_EQ(Post(svc->port, "/users/submit", "username=pf" + RandomToken()).status, c.outcome == Serves ? 200 : 500);
      svc->process->Signal(SIGTERM);
      EXPECT_EQ(svc->process->Wait(), 0);
      out = svc->process->Output();
    }
    EXPECT_EQ(out.find("TARNWICK_STOREPASS_FILE is not read") != std::string::npos, c.fileIgnored) << out;
    EXPECT_EQ(out.find(r.pass), std::string::npos) << "the password is shown: " << out;
  }
}

TEST(StorePassFile, AFileThatCannotBeReadStopsTheStartNamingIt) {
  TempDir dir;
  WriteFile(dir.file("big"), std::string(64 * 1024 + 1, 's'));
  struct Case {
    std::string path, why;
  } cases[] = {
      {dir.file("missing"), "open: no such file or directory"},
      {dir.path(), "not a regular file"},
      {dir.file("big"), "larger than 65536 bytes"},
      {dir.file("big") + "/x", "open: not a directory"},
  };
  for (const Case& c : cases) {
    Process p({kServiceBinary}, {{"PORT", std::to_string(FreePort())},
                                 {"STOREPASS", kUnset},
                                 {"TARNWICK_STOREPASS_FILE", c.path}});
    EXPECT_EQ(p.Wait(), 2) << c.path;
    EXPECT_EQ(p.Output(), "TARNWICK_STOREPASS_FILE: \"" + c.path + "\": " + c.why + "\n");
  }
}

}  // namespace
