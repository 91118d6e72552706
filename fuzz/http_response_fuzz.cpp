// The response writer: whatever status, fields, body and framing a handler
// and the connection give, the bytes read back as one well-formed answer:
// the status line, the handler's fields in their order (but those the
// writer owns), one Content-Length equal to the body where a body is
// allowed and none where not, one Date, Connection as the framing says, and
// then exactly the body (none for HEAD).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "http/writer.h"

namespace {

// A field name of token bytes, a value without CR or LF: what a handler
// may set.
std::string token(std::string_view in) {
  std::string out;
  for (char c : in)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  return out;
}
std::string value(std::string_view in) {
  std::string out;
  for (char c : in)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const int code = 100 + (static_cast<uint8_t>(in[0]) | static_cast<uint8_t>(in[1]) << 8) % 500;
  http::Framing framing{(in[2] & 1) != 0, (in[2] & 2) != 0, (in[2] & 4) != 0};
  in.remove_prefix(3);
  // Fields as "name=value;" pieces, then "|" and the body.
  const size_t bar = in.find('|');
  std::string_view fields = in.substr(0, bar);
  const std::string body(bar == std::string_view::npos ? std::string_view() : in.substr(bar + 1));
  http::Response resp;
  std::vector<std::pair<std::string, std::string>> kept;  // what the writer must pass on
  while (!fields.empty()) {
    std::string_view piece = fields.substr(0, fields.find(';'));
    fields.remove_prefix(std::min(fields.size(), piece.size() + 1));
    const size_t eq = piece.find('=');
    const std::string n = token(piece.substr(0, eq));
    if (n.empty()) continue;
    const std::string v = value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    resp.header().Add(n, v);
    const std::string canon = http::Header::CanonicalKey(n);
    if (canon != "Content-Length" && canon != "Date" && canon != "Connection" && canon != "Transfer-Encoding")
      kept.emplace_back(canon, v);
  }
  resp.WriteHeader(code);
  resp.Write(body);

  std::string out;
  http::WriteResponse(resp, framing, &out);
  const size_t end = out.find("\r\n\r\n");
  CHECK(end != std::string::npos);
  std::string_view head(out.data(), end + 2), rest(out.data() + end + 4, out.size() - end - 4);
  const size_t eol = head.find("\r\n");
  const std::string_view why = http::ReasonPhrase(code);
  CHECK(head.substr(0, eol) == "HTTP/1.1 " + std::to_string(code) + " " +
                                   (why.empty() ? "status code " + std::to_string(code) : std::string(why)));
  head.remove_prefix(eol + 2);
  size_t next = 0, lengths = 0, dates = 0, connections = 0;
  std::string connection, length, type;
  while (!head.empty()) {
    const size_t e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head.remove_prefix(e + 2);
    const size_t colon = line.find(": ");
    CHECK(colon != std::string_view::npos && colon > 0);
    std::string_view n = line.substr(0, colon), v = line.substr(colon + 2);
    if (next < kept.size() && n == kept[next].first && v == kept[next].second) {
      ++next;
      continue;
    }
    CHECK(n != "Transfer-Encoding");
    if (n == "Content-Length") ++lengths, length = v;
    else if (n == "Date") ++dates;
    else if (n == "Connection") ++connections, connection = v;
    else if (n == "Content-Type") type = v;  // sniffed
    else CHECK(false);
  }
  CHECK(next == kept.size());
  CHECK(dates == 1);
  CHECK(connections == (framing.close || framing.http10 ? 1u : 0u));
  if (connections) CHECK(connection == (framing.close ? "close" : "keep-alive"));
  const bool withBody = code >= 200 && code != 204 && code != 304;
  CHECK(lengths == (withBody ? 1u : 0u));
  if (withBody) CHECK(length == std::to_string(body.size()));
  CHECK(rest == (withBody && !framing.head ? std::string_view(body) : std::string_view()));
  CHECK(http::BodyBytes(resp, framing.head) == (withBody && !framing.head ? body.size() : 0));
  return 0;
}
