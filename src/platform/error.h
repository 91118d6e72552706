// Error values: the result that every operation crossing a module boundary
// returns beside its output.
//
// An Error is either empty ("no error", the default) or refers to one error
// record holding a message. Copies of an Error refer to the same record, and
// two Errors compare equal only when they refer to the same record: errors are
// compared by identity, never by text. Shared errors such as
// storage::ErrNotFound are single values that callers compare with ==.
//
// The type is [[nodiscard]]: a result that is dropped on purpose says so with
// a (void) cast and a comment.
//
// Errors are cheap to copy (one reference count) and immutable, so they may
// be passed between threads freely.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace platform {

class [[nodiscard]] Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // A new error record with the given message. Every call makes a distinct
  // error, even for equal messages.
  static Error New(std::string message) {
    Error e;
    e.rep_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  // True when this is an error (not empty).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; the empty text for "no error".
  const std::string& message() const {
    static const std::string kNone;
    return rep_ ? *rep_ : kNone;
  }

  // Identity comparison: the same record, or both empty.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // For diagnostics (test failures, logs): error "<message>", or no error.
  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    if (!e.rep_) return os << "no error";
    return os << "error \"" << *e.rep_ << '"';
  }

 private:
  std::shared_ptr<const std::string> rep_;
};

}  // namespace platform
