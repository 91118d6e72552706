// The service settings: in-process for the values Refresh fills, and through
// the built binary for what a user sees on a bad command line or -h.
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "args/text.h"
#include "support/support.h"

namespace {

using std::string;
namespace fs = std::filesystem;

// ScopedEnv clears these names before a test sets its own, and runService marks the ones its
// caller leaves out as kUnset, so the settings of the machine running the tests cannot leak into
// an expected value. A further variable read by Refresh has to be added here as well, or neither
// path isolates it.
const char* const kVars[] = {"PORT", "STORE", "STOREADDR", "STOREUSER", "STOREPASS", "TMPDIR"};

// Sets the variables (nullopt: unset) for the life of the object; restores
// the earlier environment afterwards.
class ScopedEnv {
 public:
  // Clears the names in kVars before applying vars, so a variable that vars does not mention is
  // unset during the test. A name outside kVars would be set but not restored, because the
  // destructor walks only saved_.
  explicit ScopedEnv(const std::map<string, std::optional<string>>& vars) {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // The text is copied before the variable changes, since the pointer from getenv need not
      // stay valid after unsetenv or setenv. nullopt records that the variable did not exist, so
      // the destructor unsets it again instead of leaving it empty.
      saved_[name] = v ? std::optional<string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, v] : vars) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<string, std::optional<string>> saved_;
};

// Calls Refresh with a C-style argument vector: {"-port", "8080"} becomes an argc of 3, with the
// program name first and a null pointer after the last word. Taking words by value gives writable
// characters that live until Refresh returns.
config::Settings refresh(std::vector<string> words) {
  words.insert(words.begin(), "tarnwick");
  std::vector<char*> argv;
  // The pointers are taken only after the insert above, which may move the strings and leave
  // earlier pointers dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return config::Refresh(static_cast<int>(words.size()), argv.data());
}

// The store directories made under dir.
std::vector<string> storeDirs(const string& dir) {
  // With the error_code a directory that cannot be opened gives an empty list instead of an
  // exception. The order of the entries is unspecified, so callers use the first one only after
  // checking that there is exactly one.
  std::vector<string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) found.push_back(e.path().string());
  return found;
}

// The escaped star is a literal character of the directory name, followed by exactly nine digits,
// as in tarnwick*012345678.
const std::regex kStoreDirName(R"(tarnwick\*[0-9]{9})");

TEST(Refresh, Defaults) {
  testsupport::TempDir tmp;
  ScopedEnv env({{"TMPDIR", tmp.path()}});
  config::Settings s = refresh({});
  EXPECT_EQ(s.Port, ":23456");
  EXPECT_EQ(s.Store, "map");
  EXPECT_EQ(s.StoreUser, "");
  EXPECT_EQ(s.StorePass, "");
  std::vector<string> dirs = storeDirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(s.StoreAddr, dirs[0]);
  EXPECT_EQ(fs::path(dirs[0]).parent_path(), fs::path(tmp.path()));
  EXPECT_TRUE(std::regex_match(fs::path(dirs[0]).filename().string(), kStoreDirName)) << dirs[0];
  struct stat st {};
  ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits; what remains must give the owner full access and nobody
  // else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The port gets a colon in front unless it already starts with one: 9000 becomes :9000, while ::1
// stays as it is and an empty flag value becomes a lone colon. A STORE that is set but empty
// counts as given and does not fall back to map.
TEST(Refresh, FlagsThenEnvironmentThenDefaults) {
  using Vars = std::map<string, std::optional<string>>;
  // An empty addr stands for the directory made during the run, whose name is known only
  // afterwards.
  struct {
    Vars env;
    std::vector<string> words;
    string port, store, addr, user, pass;
  } rows[] = {
      {{{"PORT", "9000"}}, {}, ":9000", "map", "", "", ""},
      {{{"PORT", "9000"}}, {"-port", "8080"}, ":8080", "map", "", "", ""},
      {{}, {"-port=:8080"}, ":8080", "map", "", "", ""},
      {{}, {"-port="}, ":", "map", "", "", ""},
      {{}, {"-port", "::1"}, "::1", "map", "", "", ""},
      {{{"PORT", ":23"}}, {}, ":23", "map", "", "", ""},
      {{{"STOREADDR", "/data/db"}}, {}, ":23456", "map", "/data/db", "", ""},
      {{}, {"-storeaddr", "/data"}, ":23456", "map", "/data", "", ""},
      {{{"STOREPASS", ""}, {"STOREUSER", "u"}}, {"-storepass=p"}, ":23456", "map", "", "u", "p"},
      {{{"STORE", "redis"}}, {"-store=bolt"}, ":23456", "bolt", "", "", ""},
      {{{"STORE", ""}}, {}, ":23456", "", "", "", ""},
      {{}, {"-store", "redis", "extra", "-port", "1"}, ":23456", "redis", "", "", ""},
      {{}, {"--", "-store=redis"}, ":23456", "map", "", "", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.words));
    testsupport::TempDir tmp;
    // Added to the row's own variables because ScopedEnv would otherwise leave TMPDIR unset, and
    // the new directory would land outside tmp, where storeDirs does not look.
    r.env["TMPDIR"] = tmp.path();
    ScopedEnv env(r.env);
    config::Settings s = refresh(r.words);
    EXPECT_EQ(s.Port, r.port);
    EXPECT_EQ(s.Store, r.store);
    EXPECT_EQ(s.StoreUser, r.user);
    EXPECT_EQ(s.StorePass, r.pass);
    // The default directory is made at every start, also when not used.
    std::vector<string> dirs = storeDirs(tmp.path());
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(s.StoreAddr, r.addr.empty() ? dirs[0] : r.addr);
  }
}

TEST(Refresh, StoreDirectoryBase) {
  {
    // A trailing slash on TMPDIR gives no doubled slash.
    testsupport::TempDir tmp;
    ScopedEnv env({{"TMPDIR", tmp.path() + "/"}});
    config::Settings s = refresh({});
    EXPECT_EQ(fs::path(s.StoreAddr).parent_path(), fs::path(tmp.path()));
    EXPECT_EQ(s.StoreAddr.find("//"), string::npos);
  }
  // An empty TMPDIR and an unset one both mean /tmp. No TempDir cleans up there, so the loop
  // removes the new directory itself.
  for (std::optional<string> unusable : {std::optional<string>(""), std::optional<string>()}) {
    ScopedEnv env({{"TMPDIR", unusable}});
    config::Settings s = refresh({});
    EXPECT_EQ(fs::path(s.StoreAddr).parent_path(), fs::path("/tmp"));
    EXPECT_TRUE(std::regex_match(fs::path(s.StoreAddr).filename().string(), kStoreDirName));
    ::rmdir(s.StoreAddr.c_str());
  }
  testsupport::TempDir tmp;
  // A base directory that does not exist is not created: the address stays empty.
  ScopedEnv env({{"TMPDIR", tmp.path() + "/missing"}});
  config::Settings s = refresh({});
  EXPECT_EQ(s.StoreAddr, "");
}

// Through the built binary: what a user sees and the exit status.

struct Outcome {
  int status;
  string output;
  string storeDir;  // the directory the run made, or empty
};

// Runs the binary to its end, so it suits only command lines that make the service exit. The
// returned storeDir is just text to compare with the output, as tmp and its contents belong to
// this call.
Outcome runService(const std::vector<string>& words, std::map<string, string> env = {}) {
  testsupport::TempDir tmp;
  for (const char* name : kVars)
    if (!env.count(name)) env[name] = testsupport::kUnset;
  // When the caller names a TMPDIR, tmp stays empty and storeDir with it.
  if (env["TMPDIR"] == testsupport::kUnset) env["TMPDIR"] = tmp.path();
  std::vector<string> argv{testsupport::kServiceBinary};
  argv.insert(argv.end(), words.begin(), words.end());
  testsupport::Process p(argv, env);
  Outcome r;
  r.status = p.Wait();
  r.output = p.Output();
  std::vector<string> dirs = storeDirs(tmp.path());
  if (dirs.size() == 1) r.storeDir = dirs[0];
  return r;
}

// The expected usage text. It shows the port default without the colon that Refresh adds, and an
// empty default gets no suffix at all.
string listing(const string& storeAddr, const string& user = "") {
  auto def = [](const string& v) { return v.empty() ? string() : " (default " + args::Quote(v) + ")"; };
  return string("Usage of ") + testsupport::kServiceBinary +
         ":\n"
         "  -port string\n"
         "    \tport to listen on (default \"23456\")\n"
         "  -store string\n"
         "    \ttype of DB (default \"map\")\n"
         "  -storeaddr string\n"
         "    \taddr of DB" +
         def(storeAddr) +
         "\n"
         "  -storepass string\n"
         "    \tpass of DB\n"
         "  -storeuser string\n"
         "    \tuser of DB" +
         def(user) + "\n";
}

TEST(ServiceCommandLine, HelpWritesTheListingAndExits2) {
  // The user from the environment shows up as a flag default, but the password must not appear
  // anywhere.
  Outcome r = runService({"-h"}, {{"STOREUSER", "bob"}, {"STOREPASS", "hunter2"}});
  EXPECT_EQ(r.status, 2);
  ASSERT_FALSE(r.storeDir.empty());
  EXPECT_EQ(r.output, listing(r.storeDir, "bob") + "flag: help requested\n");
  EXPECT_EQ(r.output.find("hunter2"), string::npos);
}

TEST(ServiceCommandLine, Failures) {
  struct {
    std::vector<string> words;
    string line;
  } rows[] = {
      {{"-storeAddr", "/data"}, "flag provided but not defined: -storeAddr"},
      {{"-store"}, "flag needs an argument: -store"},
      {{"-port=1", "---storepass=hunter2"}, "bad flag syntax: ---storepass=<hidden>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    Outcome run = runService(r.words);
    EXPECT_EQ(run.status, 2);
    // The error line stands both before and after the listing. In the last row -port=1 was already
    // accepted, yet the listing still shows the default port.
    EXPECT_EQ(run.output, r.line + "\n" + listing(run.storeDir) + r.line + "\n");
  }
}

TEST(ServiceCommandLine, UnusableBaseDirectoryGivesNoDefaultAndNoMessage) {
  Outcome r = runService({"-h"}, {{"TMPDIR", "/nonexistent-tarnwick-base"}});
  EXPECT_EQ(r.status, 2);
  // Comparing the whole output also proves that no complaint about the directory is printed.
  EXPECT_EQ(r.output, listing("") + "flag: help requested\n");
}

TEST(ServiceCommandLine, WordsAfterTheFlagsAreNotRead) {
  // The environment names the port; a -port (or -h) past "--" or past a
  // word that is not a flag would change it (or stop the start).
  for (std::vector<string> words : {std::vector<string>{"--", "-port=1", "-h"},
                                    std::vector<string>{"-store", "map", "extra", "-port=1", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    testsupport::TempDir tmp;
    auto service = testsupport::StartService(words, {{"TMPDIR", tmp.path()}});
    ASSERT_NE(service, nullptr);
    EXPECT_NE(service->process->Output().find("listening on :" + std::to_string(service->port)), string::npos)
        << service->process->Output();
  }
}

}  // namespace
