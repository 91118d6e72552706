// Runs tests/admin/check.py (Debian's python3 with python3-prometheus-client)
// over a text and gives its normal form.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace admintest {

struct Checked {
  // Starts false, so a checker that could not be launched counts as a failure, with no lines to
  // explain it.
  bool ok = false;
  std::vector<std::string> lines;  // the normal form; on failure, the complaint
};

inline bool HavePrometheusParser() {
  return std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") == 0;
}

// kind: "metrics" or "json".
inline Checked Check(const std::string& kind, const std::string& text) {
  testsupport::TempDir dir;
  std::string path = dir.file("in");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the checker opens it.
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "/usr/bin/python3 " + std::string(testsupport::kSourceDir) + "/tests/admin/check.py " + kind +
                    " " + path + " 2>&1";
  Checked out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  // Output is read to its end first, since a child blocked on a full pipe would never exit. Only
  // exit status 0 counts as success.
  out.ok = ::pclose(p) == 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) out.lines.push_back(line);
  return out;
}

// The samples of a checked exposition: "name{labels}" -> value.
inline std::map<std::string, double> Samples(const Checked& c) {
  std::map<std::string, double> m;
  for (const std::string& l : c.lines) {
    if (l.rfind("# ", 0) == 0) continue;
    size_t sp = l.rfind(' ');
    m[l.substr(0, sp)] = std::stod(l.substr(sp + 1));
  }
  return m;
}

// Debian's promtool (package prometheus) finds nothing to fault in a scrape.
// Without it the scrape is not linted, which fails a full run.
inline void ExpectPromtoolClean(const std::string& scrape) {
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    if (testsupport::Env("TW_REQUIRE_SERVERS") == "1") ADD_FAILURE() << "no /usr/bin/promtool (package prometheus)";
    else std::printf("no /usr/bin/promtool (package prometheus): the exposition is not linted\n");
    return;
  }
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("scrape"), scrape);
  testsupport::Process promtool({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics <" + dir.file("scrape")});
  EXPECT_EQ(promtool.Wait(), 0) << promtool.Output();
}

// The samples of a scrape of the management port, checked by the parser.
inline std::map<std::string, double> Scrape(int port) {
  testsupport::Response r = testsupport::Get(port, "/metrics");
  EXPECT_EQ(r.status, 200);
  Checked c = Check("metrics", r.body);
  EXPECT_TRUE(c.ok) << (c.lines.empty() ? "" : c.lines.back());
  return Samples(c);
}

// How far the sample key moved from before to after (a sample missing
// before counts from 0; one missing after fails the test).
inline double Delta(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                    const std::string& key) {
  auto a = after.find(key);
  if (a == after.end()) {
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
  auto b = before.find(key);
  return a->second - (b == before.end() ? 0 : b->second);
}

#define REQUIRE_PROMETHEUS_PARSER()                                                                       \
  if (!admintest::HavePrometheusParser()) {                                                               \
    if (!testsupport::Env("TW_REQUIRE_SERVERS").empty()) FAIL() << "python3-prometheus-client is missing"; \
    GTEST_SKIP() << "python3-prometheus-client is not installed for /usr/bin/python3";                    \
  }

}  // namespace admintest
