// The request reader of one connection, with no socket in it: the server
// feeds it the bytes it receives and it answers, for each piece, that it
// needs more, that a request is ready, or that the connection must be
// refused with a status (then closed).
//
// It owns the limits of a request (head, body framing, what of a body is
// kept) and the framing itself (Content-Length, chunked), and keeps what it
// must across reads. Bytes are parsed where they lie when they can be: a
// request that arrives whole in one read is read straight out of the
// caller's buffer, and only an unfinished request or the bytes after a
// request (pipelining) are copied.
//
// Bodies are held only as far as the handler can use them. A request whose
// handler reads no form (ReaderLimits::readsForm) keeps none of its body;
// else form reading decides (FormBodyLimit: an urlencoded body up to 10 MiB,
// a multipart one up to 32 MiB). The rest is read and dropped as it arrives,
// and no buffer is reserved before its bytes are there. Body bytes held
// across reads count against a BodyBudget shared by the connections; a body
// that would pass it is refused with 503.
//
// Concurrency: one reader serves one connection at a time; only the budget
// is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/parse.h"

namespace http {

// A process-wide allowance of body bytes held while their requests are
// still arriving.
class BodyBudget {
 public:
  static constexpr size_t kDefault = 256u << 20;
  explicit BodyBudget(size_t limit = kDefault) : limit_(limit) {}
  // Takes n bytes of the allowance; false (and nothing taken) when that
  // would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> held_{0};
  const size_t limit_;
};

struct ReaderLimits {
  size_t maxHead = 1u << 20;         // a longer head: 431
  uint64_t maxBody = 64ull << 20;    // a longer body: 413
  // Whether the handler of a request reads its form; null: every one may.
  std::function<bool(std::string_view method, std::string_view path)> readsForm;
  BodyBudget* budget = nullptr;      // null: no budget
};

class RequestReader {
 public:
  enum class Status {
    kNeedMore,  // feed more bytes
    kReady,     // request() is complete
    kReject,    // answer status() and close the connection
  };

  explicit RequestReader(const ReaderLimits* limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads on with bytes just received, which need to stay valid only during
  // the call. Feed({}) reads on with the bytes already held (the requests a
  // client pipelined after the last one).
  Status Feed(std::string_view bytes);

  // The request read so far; complete once Feed said kReady. Path and query
  // are split from the target as soon as the head is read.
  Request& request() { return req_; }
  // The status to refuse the connection with, after kReject.
  int status() const { return status_; }
  // Whether the connection stays open after this request.
  bool keepAlive() const { return head_.keepAlive; }
  // The head is read and the body is still arriving.
  bool inBody() const { return phase_ == Phase::kBody || phase_ == Phase::kChunked; }
  // True once per request when the client waits for "100 Continue" before
  // it sends its body.
  bool TakeContinue();
  // Bytes received and not yet read into a request.
  bool holding() const { return taken_ < pending_.size(); }

  // Done with the current request: its buffers are emptied (keeping their
  // capacity) and the next Feed reads the next request.
  void Next();
  // Forgets everything, held bytes included, and reads with limits from now
  // on (a pooled reader lent to another connection).
  void Reset(const ReaderLimits* limits);
  // Reads with limits from now on: for a reader just Reset (a spare one
  // lent again), whose state Reset has already forgotten.
  void Lend(const ReaderLimits* limits) { limits_ = limits; }
  // The heap memory the reader and its request keep.
  size_t HeldBytes() const;

 private:
  enum class Phase { kHead, kBody, kChunked, kReady, kRejected };
  Status step(std::string_view data, size_t* used);
  Status reject(int code);
  Status needMore();
  void keep(std::string_view bytes);
  void release();

  const ReaderLimits* limits_;
  Request req_;
  std::string pending_;  // bytes received and not yet read, from taken_ on
  size_t taken_ = 0;
  Phase phase_ = Phase::kHead;
  RequestHead head_;
  size_t scanned_ = 0;
  ChunkedDecoder chunks_;
  uint64_t remaining_ = 0;  // Content-Length bytes still to come
  size_t keep_ = 0;         // body bytes that may be kept
  size_t charged_ = 0;      // body bytes taken from the budget
  bool continue_ = false;   // a "100 Continue" is owed
  int status_ = 0;
};

}  // namespace http
