/*
 * Limits failure lines per kind: Note decides under the mutex whether a line is due and builds its
 * text after releasing it, and Report logs what Note returns.
 */
#include "platform/failure_log.h"

#include "platform/log.h"

namespace platform {

FailureLog::FailureLog(std::chrono::nanoseconds interval, Clock now) : interval_(interval), now_(std::move(now)) {}

std::optional<std::string> FailureLog::Note(std::string_view kind, std::string_view error) {
  const auto now = now_();
  uint64_t hidden = 0;
  {
    MutexLock lock(mu_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      kinds_.emplace(std::string(kind), Kind{now, 0});
    } else if (now - it->second.last < interval_) {
      // The time of the last line stays unchanged here, so steady failures cannot postpone the
      // next one. With a 10 second interval, failures at 0, 3, 9 and 12 seconds give lines at 0
      // and 12, the second reporting 2 more.
      ++it->second.hidden;
      return std::nullopt;
    } else {
      hidden = it->second.hidden;
      it->second = Kind{now, 0};
    }
  }
  std::string line;
  line.reserve(kind.size() + error.size() + 64);
  line.append(kind).append(": ").append(error);
  if (hidden > 0) line.append(" (").append(std::to_string(hidden)).append(" more not shown since the last such line)");
  return line;
}

void FailureLog::Report(std::string_view kind, std::string_view error) {
  if (std::optional<std::string> line = Note(kind, error)) LogError(*line);
}

}  // namespace platform
