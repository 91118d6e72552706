// Per-thread scratch buffers: the one way this tree keeps a text buffer per
// thread so that a hot call allocates nothing once the buffer has grown.
//
// The rules every per-thread buffer follows:
//  - It is borrowed for the length of one call (a ScratchString in scope)
//    and holds nothing between calls: a borrow starts with it empty.
//  - Nothing may be kept in it across a wait (a coroutine suspension, a
//    blocking call that lets other work of the thread run) or across a call
//    that may borrow the same buffer; each use names its own buffer with a
//    tag type, so two uses never share one by accident.
//  - What it may keep is bounded: a buffer that grew past
//    kScratchKeepBytes is freed when the borrow ends, so one huge request or
//    value does not pin its memory in every thread that saw one.
//
// Per-thread state that is not a scratch text (the HTTP server's exchange
// pool, the log's line buffer, a metrics shard, the random block UUIDs draw
// from) is owned by the thread for other reasons and states its own bound
// where it lives; where it keeps buffers for reuse it gives back the ones
// that grew past kScratchKeepBytes too.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// What a per-thread buffer may keep for its next use: 64 KiB.
inline constexpr size_t kScratchKeepBytes = size_t{64} << 10;

// A borrow of the calling thread's text buffer for Tag, empty at the start.
// Not to be moved to or used from another thread.
template <typename Tag>
class ScratchString {
 public:
  ScratchString() : s_(buffer()) { s_.clear(); }
  ~ScratchString() {
    if (s_.capacity() > kScratchKeepBytes) [[unlikely]]
      std::string().swap(s_);
  }
  ScratchString(const ScratchString&) = delete;
  ScratchString& operator=(const ScratchString&) = delete;

  std::string& operator*() { return s_; }
  std::string* operator->() { return &s_; }
  std::string* get() { return &s_; }

 private:
  static std::string& buffer() {
    thread_local std::string s;
    return s;
  }
  std::string& s_;
};

}  // namespace platform
