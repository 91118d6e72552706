// The process's standard logger: one line per call on standard error, each
// beginning with the local date and time ("2006/01/02 15:04:05 ").
// Safe to call from any thread; lines never interleave (every writer of
// standard error here takes one lock around its write(2)).
//
// With the JSON format every line is one JSON object instead:
//   {"time":"2006-01-02T15:04:05.000000Z","level":"info","msg":"..."}
// (UTC, microseconds; texts escaped, bytes that are not UTF-8 written as
// U+FFFD, so each line parses). The text format is the default and its
// output is unchanged by everything else in this file.
//
// The access log (off until StartAccessLog) takes one record per answered
// request. The thread that answers only copies the record into a buffer of
// its own (under a lock of that buffer alone, which only the logger thread
// ever shares); a logger thread formats and writes the buffers' lines every
// 50 ms, or sooner when a buffer passes 64 KiB. At most 1 MiB of records
// waits per recording thread: past that, records are dropped and counted
// (AccessLogDropped) until the logger has caught up. Paths longer than
// 4 KiB are cut there, and the cut is marked with "...".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class LogFormat { Text, JSON };

// Set before other threads log (at start).
void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();

void Log(std::string_view message);
// As Log, with the level "error" in the JSON format.
void LogError(std::string_view message);
// A start failure: the message alone on a line (no time) in the text format,
// level "fatal" in the JSON format. The caller then exits.
void LogFatal(std::string_view message);

struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the request arrived
  std::string_view client;                     // "ip:port"
  std::string_view method;
  std::string_view path;
  int status = 0;
  uint64_t bytes = 0;   // response body bytes
  uint64_t micros = 0;  // from arrival to the answer written
};

// Starts the logger thread; records given before are ignored. False when the
// thread cannot be started (the access log then stays off).
bool StartAccessLog();
// True between StartAccessLog and StopAccessLog: callers may skip building
// a record when it is false.
bool AccessLogOn();
// Queues one record (a no-op while the access log is off).
void AccessLog(const AccessRecord& r);
// Writes every record queued so far and stops the logger thread; records
// given afterwards are ignored. For the orderly stop.
void StopAccessLog();
// Records dropped because their thread's buffer was full.
uint64_t AccessLogDropped();

// The line of one record, as the logger writes it (with its newline), in the
// current format. Text form:
//   2006/01/02 15:04:05.000000 127.0.0.1:5555 GET "/users/register" 200 36 125us
// JSON form: {"time":...,"level":"info","msg":"access","client":...,
//   "method":...,"path":...,"status":200,"bytes":36,"duration_us":125}
std::string FormatAccess(const AccessRecord& r);

// s as the body of a JSON string (no quotes around it).
void AppendJSONEscaped(std::string* out, std::string_view s);

}  // namespace platform
