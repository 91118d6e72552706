// Inline runs: a request handled on a thread that serves many connections,
// which must never wait on a disk flush or the network.
//
// The HTTP layer marks such a run with an InlineRun on the stack. A store
// call that may block calls DeferInline first: inside an inline run it
// marks the run deferred and answers true, and the call must then return at
// once (storage::ErrWouldBlock) having changed nothing. The handler passes
// that error up without answering, and the HTTP layer runs the request again
// from the start on a thread that may block, where DeferInline answers
// false. A handler that may be deferred must therefore make its first
// blocking call before it writes anything, and be safe to run again.
//
// The state is the calling thread's own; an InlineRun must not span a
// suspension of a coroutine (the code it covers runs to its end on one
// thread).
#pragma once

namespace platform {

namespace inline_detail {
enum class State : unsigned char { kOff, kInline, kDeferred };
inline thread_local State state = State::kOff;
}  // namespace inline_detail

class InlineRun {
 public:
  InlineRun() : prev_(inline_detail::state) { inline_detail::state = inline_detail::State::kInline; }
  ~InlineRun() { inline_detail::state = prev_; }
  InlineRun(const InlineRun&) = delete;
  InlineRun& operator=(const InlineRun&) = delete;
  // True when a call made in this run asked to be made on a worker.
  bool Deferred() const { return inline_detail::state == inline_detail::State::kDeferred; }

 private:
  inline_detail::State prev_;
};

// True (and the run marked deferred) when the calling thread is in an
// inline run: the caller must then return without doing anything.
inline bool DeferInline() {
  if (inline_detail::state == inline_detail::State::kOff) return false;
  inline_detail::state = inline_detail::State::kDeferred;
  return true;
}

}  // namespace platform
