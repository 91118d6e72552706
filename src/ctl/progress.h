// A progress bar on standard error, drawn only when standard error is a
// terminal: records done (of the total when known), the rate, and the time
// left when the total is known. A thread of its own redraws it four times a
// second from a counter the work updates; the destructor stops the thread
// and ends the bar's line. Nothing at all is written when standard error is
// not a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

namespace ctl {

class Progress {
 public:
  // done: the counter to show (it must outlive the bar); total 0: unknown.
  Progress(std::string what, const std::atomic<uint64_t>* done, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // True when standard error is a terminal (a bar is drawn).
  static bool Shown();

  // The bar's text for done of total after elapsed (total 0: unknown).
  static std::string Render(const std::string& what, uint64_t done, uint64_t total, std::chrono::duration<double> elapsed);

 private:
  void run();

  const std::string what_;
  const std::atomic<uint64_t>* done_;
  const uint64_t total_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Guards the stop flag, set by the destructor and waited on by the
  // drawing thread.
  platform::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace ctl
