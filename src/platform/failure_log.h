// Lines about failures that an answer hides (a store error behind a 403 or
// a 500), so that they are seen without flooding the log when a store is
// down: per kind of failure, the first one is written at once; after that,
// at most one line per interval, and that line says how many of its kind
// were not shown since the previous one. Those counted after the last line
// are told by the next line of their kind.
//
// A kind is a fixed text of the code ("authorization: the user record could
// not be read, answered 403 ..."), so the table holds as many entries as
// the code has kinds.
//
// Concurrency: Note and Report are safe from any thread; one mutex, taken
// only when there is a failure to report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"

namespace platform {

class FailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FailureLog(std::chrono::nanoseconds interval = std::chrono::seconds(10),
                      Clock now = [] { return std::chrono::steady_clock::now(); });

  // One failure of kind with the error's text: the line to write, or
  // nothing when it is only counted. The line is "KIND: ERROR", followed by
  // " (N more not shown since the last such line)" when N > 0.
  std::optional<std::string> Note(std::string_view kind, std::string_view error) EXCLUDES(mu_);
  // Note, and writes the line as an error (LogError).
  void Report(std::string_view kind, std::string_view error) EXCLUDES(mu_);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last;  // when its last line was written
    uint64_t hidden = 0;                         // counted since then
  };
  const std::chrono::nanoseconds interval_;
  const Clock now_;
  // Guards the counts of each kind: failures are noted from any thread.
  Mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_ GUARDED_BY(mu_);
};

}  // namespace platform
