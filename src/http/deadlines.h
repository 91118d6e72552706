// The time limits of connections (TimeLimits, limits.h), with no socket in
// them: which limit runs at each step of a connection, and the sweep that
// finds those past their deadline.
//
// A connection's deadline is a time on the coarse monotonic clock
// (CoarseMillis), 0 for none. Its steps:
//   - a request begins: the head's clock runs from now for a new
//     connection and for a request pipelined after the previous one, else
//     from the request's first byte;
//   - waiting for bytes: before a request's first byte the idle limit (a
//     new connection with a header limit is under that instead), in its
//     head the header limit, in its body none;
//   - the request is read, or is being handled: none;
//   - an answer that has to wait for the client: the write limit, from the
//     moment it waits until it is written.
//
// Concurrency: a thread's Sweep and the deadlines of its connections are
// touched by that thread only.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/limits.h"

namespace http {

// The clock of the time limits, in milliseconds: the kernel's coarse
// monotonic clock (a few ms resolution, read without a system call).
int64_t CoarseMillis();

// The connections of one I/O thread that have time limits.
class Sweep {
 public:
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    int64_t deadline = 0;  // CoarseMillis; 0: none now
    Limit limit = Limit::kHeader;  // the one deadline is of
  };
  void Link(Entry* e);
  void Unlink(Entry* e);
  // Calls expire(e) for every entry past its deadline at now, whose
  // deadline is then none. expire must not link or unlink.
  template <typename F>
  void Expire(int64_t now, F&& expire) {
    for (Entry* e = head_; e; e = e->next) {
      if (e->deadline != 0 && now >= e->deadline) {
        e->deadline = 0;
        expire(e);
      }
    }
  }
  // How often a sweep looks: a tenth of the shortest limit set, at least
  // 10 ms and at most 1 s.
  static std::chrono::milliseconds Every(const TimeLimits& limits);

 private:
  Entry* head_ = nullptr;
};

// The steps of one connection, setting its entry's deadline.
class ConnDeadline {
 public:
  ConnDeadline(const TimeLimits& limits, Sweep::Entry* entry) : limits_(limits), entry_(entry) {}
  // A request begins; pipelined: after the previous one, with its bytes
  // already held; fresh: the connection's first.
  void RequestBegins(int64_t now, bool pipelined, bool fresh);
  // About to wait for bytes: inRequest once a byte of the request is in.
  void Waiting(int64_t now, bool inRequest, bool inBody, bool fresh);
  // The request's first bytes came.
  void FirstBytes(int64_t now);
  // The request is read (or the wait ended): no limit while it is handled.
  void Clear() { entry_->deadline = 0; }
  // An answer waits for the client, and then is written.
  void WriteWaits(int64_t now) {
    entry_->deadline = limits_.write.count() > 0 ? now + limits_.write.count() : 0;
    entry_->limit = Limit::kWrite;
  }
  void WriteDone() { entry_->deadline = 0; }
  bool writeLimited() const { return limits_.write.count() > 0; }

 private:
  const TimeLimits& limits_;
  Sweep::Entry* entry_;
  int64_t headBy_ = 0;  // when the head must be in; 0: no limit
};

}  // namespace http
