/*
 * Turns received bytes into one request at a time with a state machine: step goes from the head
 * through a plain or chunked body to ready, or stops at a rejection with its status code. Feed
 * runs it over the new bytes or over those held in pending_, and keeps what was not used. Body
 * bytes held while waiting are charged to a shared budget until Next or the destructor gives them
 * back. Next must be called before another request can be read.
 */
#include "http/reader.h"

#include <algorithm>

#include "http/form.h"
#include "http/target.h"

namespace http {

bool BodyBudget::Take(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit_ - n from wrapping, and held + n is never formed when it would
    // pass the limit. With limit 100 and 70 held, 40 is refused as 70 > 60. A failed exchange
    // reloads held, so the test runs again on the current count.
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

RequestReader::RequestReader(const ReaderLimits* limits) : limits_(limits) {}

RequestReader::~RequestReader() { release(); }

RequestReader::Status RequestReader::Feed(std::string_view bytes) {
  // Bytes passed in this state are neither read nor stored.
  if (phase_ == Phase::kReady || phase_ == Phase::kRejected) return phase_ == Phase::kReady ? Status::kReady : Status::kReject;
  // Bytes that arrive with nothing held are read where they lie; else
  // they join what is held. What is held is read from an offset, so the
  // requests a client pipelined cost no copy each as they are taken; the
  // bytes before it are dropped when more arrive.
  const bool held = holding();
  if (held && !bytes.empty()) {
    pending_.erase(0, taken_);
    taken_ = 0;
    pending_.append(bytes);
  }
  std::string_view data = held ? std::string_view(pending_).substr(taken_) : bytes;
  size_t used = 0;
  Status s = step(data, &used);
  if (s == Status::kReject) {
    pending_.clear();
    taken_ = 0;
    return s;
  }
  if (held) {
    taken_ += used;
    if (taken_ == pending_.size()) {
      pending_.clear();
      taken_ = 0;
    }
  } else if (used < data.size()) {
    pending_.assign(data.substr(used));
  }
  return s;
}

RequestReader::Status RequestReader::step(std::string_view data, size_t* used) {
  for (;;) {
    switch (phase_) {
      case Phase::kHead: {
        ParseResult pr = ParseRequestHead(data, limits_->maxHead, &scanned_, &req_, &head_);
        // Nothing is used yet, so the next call sees the same bytes at the start of data, and the
        // offset in scanned_ still fits.
        if (pr == ParseResult::kIncomplete) return Status::kNeedMore;
        if (pr == ParseResult::kTooLarge) return reject(431);
        if (pr == ParseResult::kBad) return reject(400);
        if (!SplitTarget(req_.target, &req_.path, &req_.rawQuery)) return reject(400);
        *used = head_.length;
        if (!head_.chunked && head_.contentLength > limits_->maxBody) return reject(413);
        if (head_.chunked || head_.contentLength > 0) {
          keep_ = limits_->readsForm && !limits_->readsForm(req_.method, req_.path)
                      ? 0
                      : FormBodyLimit(req_.method, req_.header.Get("Content-Type"));
        }
        remaining_ = head_.contentLength;
        // A request without a body also passes through kBody: with remaining_ at 0 it takes no
        // bytes and becomes ready in the same call.
        phase_ = head_.chunked ? Phase::kChunked : Phase::kBody;
        break;
      }
      case Phase::kBody: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - *used));
        // Bytes beyond keep_ are dropped but still count as used, so the next request starts at
        // the right place.
        keep(data.substr(*used, n));
        *used += n;
        remaining_ -= n;
        if (remaining_ > 0) return needMore();
        phase_ = Phase::kReady;
        break;
      }
      case Phase::kChunked: {
        ParseResult pr = chunks_.Decode(data, used, limits_->maxBody, keep_, &req_.body);
        if (pr == ParseResult::kIncomplete) return needMore();
        if (pr == ParseResult::kTooLarge) return reject(413);
        if (pr == ParseResult::kBad) return reject(400);
        phase_ = Phase::kReady;
        break;
      }
      case Phase::kReady:
        // A body that was held across reads is counted to its end.
        if (charged_ > 0 && req_.body.size() > charged_) {
          if (!limits_->budget->Take(req_.body.size() - charged_)) return reject(503);
          charged_ = req_.body.size();
        }
        return Status::kReady;
      case Phase::kRejected:
        return Status::kReject;
    }
  }
}

RequestReader::Status RequestReader::needMore() {
  // Reached only once the head is complete and the body is not, so a client whose whole body came
  // along is owed no interim answer.
  if (head_.expectContinue && !continue_) continue_ = true;
  // The body held now waits for more bytes: it counts against the budget.
  if (limits_->budget && req_.body.size() > charged_) {
    // Only the growth is taken: a body charged at 1000 bytes that now holds 1500 takes 500 more.
    if (!limits_->budget->Take(req_.body.size() - charged_)) return reject(503);
    charged_ = req_.body.size();
  }
  return Status::kNeedMore;
}

RequestReader::Status RequestReader::reject(int code) {
  phase_ = Phase::kRejected;
  status_ = code;
  return Status::kReject;
}

void RequestReader::keep(std::string_view bytes) {
  if (req_.body.size() >= keep_) return;
  req_.body.append(bytes.substr(0, keep_ - req_.body.size()));
}

bool RequestReader::TakeContinue() {
  if (!continue_ || !head_.expectContinue) return false;
  head_.expectContinue = false;  // owed once
  return true;
}

void RequestReader::release() {
  if (charged_ > 0 && limits_ && limits_->budget) limits_->budget->Give(charged_);
  // Zeroing makes a second release, such as the destructor's after Next, give nothing back twice.
  charged_ = 0;
}

void RequestReader::Next() {
  release();
  req_.Reset();
  phase_ = Phase::kHead;
  head_ = RequestHead{};
  scanned_ = 0;
  chunks_ = ChunkedDecoder{};
  remaining_ = 0;
  keep_ = 0;
  continue_ = false;
  status_ = 0;
}

void RequestReader::Reset(const ReaderLimits* limits) {
  // Runs before limits_ changes, so the charge returns to the budget it was taken from.
  Next();
  pending_.clear();
  taken_ = 0;
  limits_ = limits;
}

size_t RequestReader::HeldBytes() const {
  return req_.HeldBytes() + (pending_.capacity() > 15 ? pending_.capacity() : 0);
}

}  // namespace http
