/*
 * Tracks the position in a RESP2 stream and counts the top-level replies that end, keeping none of
 * their content. Feed moves from state to state; at the end of a line it calls endLine, which
 * starts a payload, opens an array or hands over to endItem, and endItem closes the arrays that
 * the item completes. The position lives in members, so a reply may be split between calls at any
 * byte. After fail has run, later Feed calls return the same error.
 */
#include "storage/redis/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace storage::redis {

Error ReplyFramer::fail(const std::string& why) {
  state_ = State::kFailed;
  err_ = Error::New("redis: protocol error: " + why);
  return err_;
}

void ReplyFramer::endItem() {
  // The item ends the arrays whose last element it was.
  while (depth_ > 0) {
    // Open arrays have at least one element due, so this unsigned count cannot wrap. With left_ at
    // {2, 1}, one item brings the inner count to 0 and closes that array, which is itself an item
    // of the outer one: that goes to 1 and the next type byte is awaited.
    if (--left_[depth_ - 1] > 0) {
      state_ = State::kType;
      return;
    }
    --depth_;
  }
  ++replies_;
  state_ = State::kType;
}

Error ReplyFramer::endLine() {
  const bool counted = type_ == '$' || type_ == '*';
  if ((counted || type_ == ':') && !digits_) return fail("a length or number line without digits");
  if (counted && negative_) {
    // Only -1 is allowed: the nil bulk string or array.
    if (number_ != 1) return fail("a negative length other than -1");
    endItem();
    return Error();
  }
  if (type_ == '$') {
    if (number_ > kMaxBulk)
      return fail("a bulk string of " + std::to_string(number_) + " bytes, over the bound of " +
                  std::to_string(kMaxBulk) + " bytes");
    payloadLeft_ = number_;
    // "$0" is still followed by its own CR LF, so an empty string goes straight to the closing
    // pair.
    state_ = number_ ? State::kPayload : State::kPayloadCr;
    return Error();
  }
  if (type_ == '*') {
    if (number_ > kMaxElements)
      return fail("an array of " + std::to_string(number_) + " elements, over the bound of " +
                  std::to_string(kMaxElements));
    // An empty array is complete at once. Pushed with 0 elements due, it would wrap the count in
    // endItem.
    if (number_ == 0) {
      endItem();
      return Error();
    }
    // This must come before the write: left_ has kMaxDepth slots, and depth_ is the index of the
    // next free one.
    if (depth_ == kMaxDepth) return fail("arrays nested more than " + std::to_string(kMaxDepth) + " deep");
    left_[depth_++] = number_;
    state_ = State::kType;
    return Error();
  }
  endItem();
  return Error();
}

Error ReplyFramer::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case State::kFailed:
        return err_;
      case State::kType:
        type_ = *p++;
        if (type_ != '+' && type_ != '-' && type_ != ':' && type_ != '$' && type_ != '*')
          return fail("a reply that begins with byte " + std::to_string(static_cast<unsigned char>(type_)));
        lineLen_ = 0;
        negative_ = false;
        digits_ = false;
        number_ = 0;
        state_ = State::kLine;
        break;
      case State::kLine: {
        if (type_ == '+' || type_ == '-') {
          // Text up to the line's end: skipped in one step.
          const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
          const char* stop = cr ? static_cast<const char*>(cr) : end;
          // The length adds up over calls, so a line that arrives in small pieces meets the same
          // bound.
          lineLen_ += static_cast<size_t>(stop - p);
          p = stop;
          if (lineLen_ > kMaxLine) return fail("a line longer than " + std::to_string(kMaxLine) + " bytes");
          if (cr) {
            ++p;
            state_ = State::kLineEnd;
          }
          break;
        }
        const char c = *p++;
        if (c == '\r') {
          state_ = State::kLineEnd;
        } else if (c == '-' && lineLen_ == 0) {
          negative_ = true;
          ++lineLen_;
        } else if (c >= '0' && c <= '9') {
          // As the reader reads numbers: no leading zero (so no "-0"), at
          // most a 64-bit signed value.
          if (digits_ && number_ == 0) return fail("a number with a leading zero");
          if (c == '0' && !digits_ && negative_) return fail("a number with a leading zero");
          const uint64_t d = static_cast<uint64_t>(c - '0');
          const uint64_t most = negative_ ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
          // Tests number_ * 10 + d > most without overflowing. For a positive value,
          // 922337203685477580 may be followed by 7 but not by 8; after a minus sign 8 still fits.
          if (number_ > (most - d) / 10) return fail("a number too large");
          number_ = number_ * 10 + d;
          digits_ = true;
          ++lineLen_;
        } else {
          return fail("a length or number line that is not a number");
        }
        break;
      }
      case State::kLineEnd:
        if (*p++ != '\n') return fail("a line end without its line feed");
        if (Error err = endLine()) return err;
        break;
      case State::kPayload: {
        const uint64_t take = std::min<uint64_t>(payloadLeft_, static_cast<uint64_t>(end - p));
        p += take;
        payloadLeft_ -= take;
        if (payloadLeft_ == 0) state_ = State::kPayloadCr;
        break;
      }
      case State::kPayloadCr:
        if (*p++ != '\r') return fail("a bulk string longer than its length");
        state_ = State::kPayloadLf;
        break;
      case State::kPayloadLf:
        if (*p++ != '\n') return fail("a bulk string longer than its length");
        endItem();
        break;
    }
  }
  // Empty input skips the loop, so this is where a framer that failed earlier repeats its error.
  return state_ == State::kFailed ? err_ : Error();
}

}  // namespace storage::redis
