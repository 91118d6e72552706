// Standard error's lines: the text format as it always was, JSON lines that
// a JSON parser reads, and an access log whose lines stay whole and whose
// backlog stays bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "admin/helpers.h"
#include "platform/log.h"

namespace {

// Points standard error at fd for the object's life.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Log output of fn in the given format.
std::string capture(platform::LogFormat format, const std::function<void()>& fn) {
  testsupport::TempDir dir;
  int fd = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  platform::SetLogFormat(format);
  {
    StderrTo to(fd);
    fn();
  }
  platform::SetLogFormat(platform::LogFormat::Text);
  ::close(fd);
  return testsupport::ReadFile(dir.file("err"));
}

platform::AccessRecord record(std::string_view path) {
  platform::AccessRecord r;
  r.time = std::chrono::system_clock::now();
  r.client = "10.0.0.1:5";
  r.method = "GET";
  r.path = path;
  r.status = 200;
  r.bytes = 36;
  r.micros = 125;
  return r;
}

const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
const std::regex kAccessLine(R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} 10\.0\.0\.1:5 GET "([^"]*)" 200 36 125us)re");

TEST(Log, TextFormatAsBefore) {
  std::string out = capture(platform::LogFormat::Text, [] {
    platform::Log("listening on :8080");
    platform::LogError("http: panic serving 1.2.3.4:5: boom\n");
    platform::LogFatal("listen tcp :1: bind: permission denied");
  });
  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLogLine)) << lines[0];
  EXPECT_EQ(m[1], "listening on :8080");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLogLine)) << lines[1];
  EXPECT_EQ(m[1], "http: panic serving 1.2.3.4:5: boom");
  EXPECT_EQ(lines[2], "listen tcp :1: bind: permission denied");
}

TEST(Log, JSONLinesParse) {
  const std::string tricky = "q\" b\\ nl\n tab\t ctl\x01 del\x7f \xc3\xa9 bad\xff\xc3 surrogate\xed\xa0\x80 end";
  const std::string want = R"(q\" b\\ nl\n tab\t ctl\u0001 del\u007f \u00e9 bad\ufffd\ufffd surrogate\ufffd\ufffd\ufffd end)";
  std::string out = capture(platform::LogFormat::JSON, [&] {
    platform::Log(tricky);
    platform::LogError("stopped\n");
    platform::LogFatal("bad setting");
    ASSERT_TRUE(platform::StartAccessLog());
    platform::AccessLog(record("/authorize/" + tricky));
    platform::StopAccessLog();
  });
  admintest::Checked c = admintest::Check("json", out);
  ASSERT_TRUE(c.ok) << ::testing::PrintToString(c.lines) << "\n" << out;
  ASSERT_EQ(c.lines.size(), 4u) << out;
  const std::regex time(R"("time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")");
  for (const auto& l : c.lines) EXPECT_TRUE(std::regex_search(l, time)) << l;
  EXPECT_NE(c.lines[0].find(R"("level": "info", "msg": ")" + want + "\""), std::string::npos) << c.lines[0];
  EXPECT_NE(c.lines[1].find(R"("level": "error", "msg": "stopped", )"), std::string::npos) << c.lines[1];
  EXPECT_NE(c.lines[2].find(R"("level": "fatal", "msg": "bad setting", )"), std::string::npos) << c.lines[2];
  EXPECT_NE(c.lines[3].find(R"({"bytes": 36, "client": "10.0.0.1:5", "duration_us": 125, "level": "info", )"
                            R"("method": "GET", "msg": "access", "path": "/authorize/)" + want + R"(", "status": 200, )"),
            std::string::npos)
      << c.lines[3];
}

// Exact lines, text and JSON, for records whose times go across a second,
// back to an earlier one and on by a day: each line carries its own
// record's second (local time in the text form, UTC in JSON) and
// microseconds, whatever line came before it; bytes outside printable
// ASCII, " and \\ are escaped.
TEST(AccessLog, EachLineHasItsOwnTimeAndEscapes) {
  using namespace std::chrono;
  const system_clock::time_point base = system_clock::time_point(seconds(1767225599));  // (a second before a year)
  const struct {
    system_clock::time_point time;
    std::string path;
    std::string textPath, jsonPath;
  } cases[] = {
      {base + microseconds(999999), "/a", "/a", "/a"},
      {base + microseconds(1000000), "/b\"\\\x01\xc3\xa9", "/b\\x22\\x5c\\x01\\xc3\\xa9", "/b\\\"\\\\\\u0001\u00e9"},
      {base + microseconds(1000001), "/c", "/c", "/c"},
      {base + microseconds(7), "/d", "/d", "/d"},
      {base + hours(24) + microseconds(7), "/e", "/e", "/e"},
  };
  auto second = [](system_clock::time_point t, bool utc) {
    const std::time_t s = system_clock::to_time_t(time_point_cast<seconds>(t));
    std::tm tm{};
    utc ? gmtime_r(&s, &tm) : localtime_r(&s, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y/%m/%d %H:%M:%S", &tm));
  };
  for (const platform::LogFormat format : {platform::LogFormat::Text, platform::LogFormat::JSON}) {
    const bool json = format == platform::LogFormat::JSON;
    platform::SetLogFormat(format);
    for (const auto& c : cases) {
      platform::AccessRecord r = record(c.path);
      r.time = c.time;
      r.status = 404;
      r.bytes = 0;
      r.micros = 1234567;
      char frac[8];
      std::snprintf(frac, sizeof frac, "%06ld",
                    static_cast<long>(duration_cast<microseconds>(c.time.time_since_epoch()).count() % 1000000));
      const std::string want =
          json ? R"({"time":")" + second(c.time, true) + "." + frac +
                     R"(Z","level":"info","msg":"access","client":"10.0.0.1:5","method":"GET","path":")" + c.jsonPath +
                     R"(","status":404,"bytes":0,"duration_us":1234567})" + "\n"
               : second(c.time, false) + "." + frac + " 10.0.0.1:5 GET \"" + c.textPath + "\" 404 0 1234567us\n";
      EXPECT_EQ(platform::FormatAccess(r), want);
    }
  }
  platform::SetLogFormat(platform::LogFormat::Text);
}

// Every byte value in a text line's path, each after a run of plain bytes
// and at every offset within eight: printable ASCII but " and \\ stands as
// it is, every other byte is \\xHH.
TEST(AccessLog, TextEscapesEveryByte) {
  std::string path = "/", want = "/";
  for (int b = 0; b < 256; ++b) {
    const std::string run = std::string("abcdefghijk").substr(0, 1 + b % 11);
    path += run;
    want += run;
    path.push_back(static_cast<char>(b));
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      want.push_back(static_cast<char>(b));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      want += hex;
    }
  }
  platform::AccessRecord r = record(path);
  const std::string line = platform::FormatAccess(r);
  const std::string tail = "\" 200 36 125us\n";
  ASSERT_GT(line.size(), want.size() + tail.size());
  EXPECT_EQ(line.substr(line.size() - want.size() - tail.size()), want + tail);
}

// Many threads log at once (and their threads end before the logger has
// written): every record comes out at most once, on a whole line of its
// own, beside plain log lines, and every record that does not come out was
// counted as dropped. A logger that falls behind (a loaded machine) may drop
// past its bound (a buffer whose thread ended is taken over by a later
// thread with what it holds); a lost line or one counted twice shows in the
// sum.
TEST(AccessLog, WholeLinesFromConcurrentWriters) {
  constexpr int kThreads = 8, kEach = 5000;
  const std::string longPath = "/" + std::string(5000, 'x');
  const uint64_t droppedBefore = platform::AccessLogDropped();
  std::string out = capture(platform::LogFormat::Text, [&] {
    ASSERT_TRUE(platform::StartAccessLog());
    platform::AccessLog(record(longPath));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        for (int i = 0; i < kEach; ++i)
          platform::AccessLog(record("/t" + std::to_string(t) + "/" + std::to_string(i)));
      });
    ts.emplace_back([] {
      for (int i = 0; i < 200; ++i) platform::Log("plain line " + std::to_string(i));
    });
    for (auto& t : ts) t.join();
    platform::StopAccessLog();
    platform::AccessLog(record("/after-stop"));  // ignored
  });
  const uint64_t dropped = platform::AccessLogDropped() - droppedBefore;
  const std::regex sent(R"(/t[0-7]/\d{1,4})");
  std::set<std::string> seen;
  int plain = 0;
  std::smatch m;
  for (const std::string& l : splitLines(out)) {
    if (std::regex_match(l, m, kAccessLine)) {
      EXPECT_TRUE(seen.insert(m[1]).second) << "twice: " << l;
      EXPECT_TRUE(m[1] == longPath.substr(0, 4096) + "..." || std::regex_match(m[1].str(), sent)) << l.substr(0, 200);
    } else if (std::regex_match(l, m, kLogLine) && m[1].str().rfind("plain line ", 0) == 0) {
      ++plain;
    } else {
      ADD_FAILURE() << "broken line: " << l.substr(0, 200);
    }
  }
  EXPECT_EQ(plain, 200);
  EXPECT_EQ(seen.size() + dropped, size_t{kThreads * kEach + 1}) << seen.size() << " kept, " << dropped << " dropped";
  // This thread's one record went first, into a buffer of its own.
  EXPECT_EQ(seen.count(longPath.substr(0, 4096) + "..."), 1u) << "a long path is cut at 4 KiB";
  EXPECT_EQ(seen.count("/after-stop"), 0u);
}

// Standard error that nobody reads: the recording thread never waits, the
// backlog stops growing at its bound, and what is dropped is counted; once
// the reader catches up every line that was kept comes out whole.
TEST(AccessLog, DropsPastItsBoundWhenTheLoggerIsStuck) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  constexpr int kRecords = 2000;
  const std::string path = "/" + std::string(4000, 'p');
  const uint64_t droppedBefore = platform::AccessLogDropped();
  std::string got;
  std::thread reader;
  {
    StderrTo to(p[1]);
    ASSERT_TRUE(platform::StartAccessLog());
    for (int i = 0; i < kRecords; ++i) platform::AccessLog(record(path));
    EXPECT_GT(platform::AccessLogDropped() - droppedBefore, 0u);
    reader = std::thread([&got, fd = p[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    platform::StopAccessLog();
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t whole = 0;
  for (const std::string& l : splitLines(got)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kAccessLine)) << l.substr(0, 200);
    ++whole;
  }
  EXPECT_EQ(whole + (platform::AccessLogDropped() - droppedBefore), size_t{kRecords});
  EXPECT_LT(whole, size_t{kRecords});
}

}  // namespace
