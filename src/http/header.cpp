#include <string>

#include "http/http.h"
#include "http/text.h"

namespace http {

namespace {
// Byte classes for header names: a token byte, and among those the letters.
enum : unsigned char { kOther = 0, kToken = 1, kLower = 2, kUpper = 4 };
const auto kClass = [] {
  struct T {
    unsigned char v[256] = {};
  } t;
  for (int c = '0'; c <= '9'; ++c) t.v[c] = kToken;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] = kToken | kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = kToken | kUpper;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t.v[c] = kToken;
  return t;
}();

// A name is left unchanged by CanonicalKey when it holds a byte that is
// not a token byte, or when every letter already has its case: upper first
// and after a "-", lower elsewhere. The classes of all bytes are combined
// with no branch per byte.
bool isCanonical(std::string_view s) {
  unsigned char all = kToken, wrongCase = 0;
  bool upper = true;
  for (unsigned char c : s) {
    const unsigned char k = kClass.v[c];
    all &= k;
    wrongCase |= k & (upper ? kLower : kUpper);
    upper = c == '-';
  }
  return !(all & kToken) || !wrongCase;
}

// Compares a stored canonical name with a name that may not be canonical,
// without building the canonical text.
bool sameName(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  if (isCanonical(name)) return canonical == name;
  return canonical == Header::CanonicalKey(name);
}
}  // namespace

std::string Header::CanonicalKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenByte(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::push(std::string_view canonicalName, std::string_view value) {
  if (n_ < fields_.size()) {
    copyInto(&fields_[n_].first, canonicalName);
    copyInto(&fields_[n_].second, value);
  } else {
    fields_.emplace_back(std::string(canonicalName), std::string(value));
  }
  ++n_;
}

void Header::Add(std::string_view name, std::string_view value) {
  if (isCanonical(name)) {
    push(name, value);
  } else {
    push(CanonicalKey(name), value);
  }
}

size_t Header::HeldBytes() const {
  size_t n = fields_.capacity() * sizeof(fields_[0]);
  for (const auto& [k, v] : fields_) {
    if (k.capacity() > 15) n += k.capacity();
    if (v.capacity() > 15) n += v.capacity();
  }
  return n;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  size_t w = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (sameName(fields_[i].first, name)) continue;
    // Swapping keeps the removed entry's buffers behind the live ones. Deleting B from A, B, C
    // swaps C into slot 1 and leaves n_ at 2, the survivors still in order.
    if (w != i) std::swap(fields_[w], fields_[i]);
    ++w;
  }
  n_ = w;
}

std::string_view Header::Get(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i)
    if (sameName(fields_[i].first, name)) return fields_[i].second;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i)
    if (sameName(fields_[i].first, name)) return true;
  return false;
}

size_t Header::CountExact(std::string_view name) const {
  size_t c = 0;
  for (size_t i = 0; i < n_; ++i)
    if (fields_[i].first == name) ++c;
  return c;
}

std::string_view Header::ValueExact(std::string_view name, size_t idx) const {
  for (size_t i = 0; i < n_; ++i) {
    if (fields_[i].first != name) continue;
    if (idx == 0) return fields_[i].second;
    --idx;
  }
  return {};
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  Header& h = w.header();
  // A length set earlier would describe another body than msg. If a status was already set, it
  // stays, since WriteHeader then ignores code, and msg follows whatever body was written.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(msg);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Unavailable(ResponseWriter& w) {
  Error(w, "service unavailable", 503);
  w.refused_ = true;
}

}  // namespace http
