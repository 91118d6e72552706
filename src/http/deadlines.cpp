/*
 * Works out when a connection's current wait runs out and keeps the linked list of entries that a
 * sweep walks. RequestBegins has to come first for each request, since it resets the headBy_ that
 * Waiting copies into the entry.
 */
#include "http/deadlines.h"

#include <time.h>

#include <algorithm>

namespace http {

int64_t CoarseMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Sweep::Link(Entry* e) {
  e->next = head_;
  if (head_) head_->prev = e;
  head_ = e;
}

void Sweep::Unlink(Entry* e) {
  // An entry without prev is taken for the head, so e must be linked in this list.
  if (e->prev)
    e->prev->next = e->next;
  else
    head_ = e->next;
  if (e->next) e->next->prev = e->prev;
  e->prev = e->next = nullptr;
}

std::chrono::milliseconds Sweep::Every(const TimeLimits& limits) {
  int64_t shortest = 0;
  for (auto l : {limits.header, limits.idle, limits.write})
    if (l.count() > 0 && (shortest == 0 || l.count() < shortest)) shortest = l.count();
  // Limits of 5000, 0 and 2000 ms give 2000 / 10 = 200 ms; with none set, 0 is raised to 10.
  return std::chrono::milliseconds(std::clamp<int64_t>(shortest / 10, 10, 1000));
}

void ConnDeadline::RequestBegins(int64_t now, bool pipelined, bool fresh) {
  const int64_t header = limits_.header.count();
  headBy_ = header > 0 && (pipelined || fresh) ? now + header : 0;
}

void ConnDeadline::Waiting(int64_t now, bool inRequest, bool inBody, bool fresh) {
  const int64_t idle = limits_.idle.count();
  const bool header = inRequest || (fresh && headBy_);
  entry_->limit = header ? Limit::kHeader : Limit::kIdle;
  if (!inRequest)
    entry_->deadline = header ? headBy_ : idle > 0 ? now + idle : 0;
  else
    entry_->deadline = inBody ? 0 : headBy_;
}

void ConnDeadline::FirstBytes(int64_t now) {
  // A head clock that RequestBegins started is not extended.
  if (headBy_ == 0 && limits_.header.count() > 0) headBy_ = now + limits_.header.count();
}

}  // namespace http
