// Content-type derivation from body bytes: only the first 512 bytes count,
// and the answer is always a media type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = http::DetectContentType(in);
  if (type.empty() || type.find('/') == std::string_view::npos) std::abort();
  if (size > 512 && http::DetectContentType(in.substr(0, 512)) != type) std::abort();
  return 0;
}
