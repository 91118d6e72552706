/*
 * Draws a bar by overwriting one terminal line: the text starts with a carriage return and gets
 * its newline only at the end. The constructor starts the drawing thread, run redraws until stop_
 * is set, and the destructor joins it before drawing the last state itself. Both use Render, which
 * does no I/O.
 */
#include "ctl/progress.h"

#include <unistd.h>

#include <cstdio>

namespace ctl {

bool Progress::Shown() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::string what, const std::atomic<uint64_t>* done, uint64_t total)
    : what_(std::move(what)), done_(done), total_(total) {
  if (Shown()) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    platform::MutexLock lock(mu_);
    // Set under mu_ so that the change cannot fall between the thread's test of stop_ and its
    // going to sleep, where the notify would be missed.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::string line = "\r" + Render(what_, done_->load(), total_, std::chrono::steady_clock::now() - start_) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Progress::Render(const std::string& what, uint64_t done, uint64_t total,
                             std::chrono::duration<double> elapsed) {
  const double secs = elapsed.count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  char buf[160];
  std::string out = what + " ";
  if (total > 0) {
    constexpr int kWidth = 30;
    // Capping at 1.0 keeps filled within 30 if the counter passes total; a negative count of
    // dashes would turn into a huge one. 50 of 200 gives 7 marks and 23 dashes.
    const double part = done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(part * kWidth);
    out += "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    std::snprintf(buf, sizeof buf, "%llu/%llu records", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
  } else {
    std::snprintf(buf, sizeof buf, "%llu records", static_cast<unsigned long long>(done));
  }
  out += buf;
  std::snprintf(buf, sizeof buf, "  %.0f/s", rate);
  out += buf;
  if (total > 0 && rate > 0 && done < total) {
    // With 100 of 1000 done in 10 s the rate is 10, left is 90 and the text reads 1:30.
    const auto left = static_cast<unsigned long long>(static_cast<double>(total - done) / rate);
    std::snprintf(buf, sizeof buf, "  %llu:%02llu left", left / 60, left % 60);
    out += buf;
  }
  out += "   ";  // wipes what a longer line before left behind
  return out;
}

void Progress::run() {
  platform::UniqueLock lock(mu_);
  while (!cv_.wait_for(lock.native(), std::chrono::milliseconds(250), [this]() REQUIRES(mu_) { return stop_; })) {
    std::string line = "\r" + Render(what_, done_->load(), total_, std::chrono::steady_clock::now() - start_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace ctl
