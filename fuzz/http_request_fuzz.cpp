// Feeds bytes through the steps the HTTP server takes for each request of a
// connection, without a socket: Beast's request parser with the server's
// header and body limits, SplitTarget, copying the header fields, the form
// and the content type of the body. Several requests may follow each other
// in one input, as on a keep-alive connection.
#include <utility>  // before asio, which misses it in Boost 1.74

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/target.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kMaxHeaderBytes = 1u << 20;
constexpr uint64_t kMaxBodyBytes = 64ull << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request req;
  for (int n = 0; n < 16 && !in.empty(); ++n) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    beast::error_code ec;
    size_t used = 0;
    while (!parser.is_done()) {
      size_t k = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
      used += k;
      if (ec == bhttp::error::need_more) {
        // The parser takes a header only whole: when it used nothing, the
        // input holds no more of this request.
        if (k > 0 && used < in.size()) {
          ec = {};
          continue;
        }
        ec = {};
        parser.put_eof(ec);
        break;
      }
      if (ec || k == 0) break;
    }
    check(used <= in.size());
    if (ec || !parser.is_done()) return 0;
    in.remove_prefix(used);

    auto& msg = parser.get();
    req.Reset();
    req.method.assign(msg.method_string().data(), msg.method_string().size());
    req.target.assign(msg.target().data(), msg.target().size());
    req.versionMajor = msg.version() / 10;
    req.versionMinor = msg.version() % 10;
    if (!http::SplitTarget(req.target, &req.path, &req.rawQuery)) return 0;
    // A raw query never reaches past the target, and the path is never
    // longer than the target it was decoded from.
    check(req.rawQuery.size() <= req.target.size());
    check(req.path.size() <= req.target.size());
    for (const auto& f : msg) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      std::string_view value(f.value().data(), f.value().size());
      req.header.Add(name, value);
      std::string key = http::Header::CanonicalKey(name);
      check(http::Header::CanonicalKey(key) == key);
      check(req.header.Has(name));
    }
    req.body.swap(msg.body());
    std::string user = req.FormValue("username");
    (void)user;
    if (!req.body.empty()) check(!http::DetectContentType(req.body).empty());
    if (!parser.keep_alive()) break;
  }
  return 0;
}
