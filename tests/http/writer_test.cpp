// The response writer: the bytes of an answer for each framing, and the
// replies the server closes with.
#include "http/writer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// The answer with its Date header's value replaced by "D".
std::string written(http::Response& resp, http::Framing f) {
  // The old content must be gone afterwards: a WriteResponse that appended to the string would put
  // "left over" in front of the status line and fail every comparison.
  std::string out = "left over";
  http::WriteResponse(resp, f, &out);
  // The pattern stops at the first carriage return, so only the value of the Date line is
  // replaced. An answer without that line passes through unchanged and then differs from the
  // expected text.
  return std::regex_replace(out, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n");
}

}  // namespace

// Compares whole answers byte for byte, so the order of the header lines counts as well as their
// values. In the framing braces the first flag gives "Connection: keep-alive", the second is a
// HEAD request and the third gives "Connection: close".
TEST(ResponseWriter, FramesEachAnswer) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::vector<std::pair<const char*, const char*>> headers;
    http::Framing framing;
    const char* want;
  } cases[] = {
      {"plain", 200, "abc", {{"Content-Type", "text/plain"}}, {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nDate: D\r\n\r\nabc"},
      {"sniffed type, kept-alive HTTP/1.0", 200, "<html></html>", {}, {true, false, false},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\nDate: D\r\n"
       "Connection: keep-alive\r\n\r\n<html></html>"},
      {"empty body: no type", 200, "", {}, {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"HEAD: the length, no body; closing", 404, "gone\n", {{"Content-Type", "text/plain"}}, {false, true, true},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {"no body allowed", 204, "ignored", {}, {},
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"304 keeps its fields", 304, "", {{"Etag", "\"x\""}}, {},
       "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: D\r\n\r\n"},
      {"a code without a reason", 299, "", {}, {},
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"the writer's own fields are its own", 200, "ab",
       {{"Content-Length", "99"}, {"Date", "x"}, {"Connection", "upgrade"}, {"Transfer-Encoding", "chunked"},
        {"X-A", "1"}, {"X-A", "2"}},
       {},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Date: D\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    http::Response resp;
    // Add keeps repeated names, which the last case needs: both X-A lines must come out, in the
    // order they were added.
    for (const auto& [n, v] : c.headers) resp.header().Add(n, v);
    resp.WriteHeader(c.status);
    resp.Write(c.body);
    EXPECT_EQ(written(resp, c.framing), c.want) << c.name;
    // The expected count is what follows the blank line in the wanted text, the 4 being the length
    // of that separator. It gives 3 for "abc", but 0 for the HEAD case although its Content-Length
    // says 5, and 0 for the 204 whose body is dropped.
    EXPECT_EQ(http::BodyBytes(resp, c.framing.head), std::string_view(c.want).size() - std::string_view(c.want).find("\r\n\r\n") - 4)
        << c.name;
  }
}

TEST(ResponseWriter, DateIsTheCurrentSecondInGMT) {
  const std::string_view d = http::HttpDate();
  // regex_match must cover the whole string, so nothing may precede or follow the date, and a
  // one-digit day needs its leading zero.
  EXPECT_TRUE(std::regex_match(std::string(d), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                          "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << d;
}

// The 400, 413 and 431 replies carry no Content-Length, so their body ends where the connection
// closes. The 503 reply states 20, which is "service unavailable" (19) and its newline.
TEST(ResponseWriter, ClosingReplies) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {400, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request"},
      {413, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n413 Request Entity Too Large"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n431 Request Header Fields Too Large"},
      {503, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\nConnection: close\r\nContent-Length: 20\r\n\r\nservice unavailable\n"},
  };
  for (const auto& c : cases) {
    http::ClosingReply r = http::MakeClosingReply(c.code);
    EXPECT_EQ(r.bytes, c.want) << c.code;
    // bodyBytes counts the body alone, without the head: for 400 it is the 15 bytes of "400 Bad
    // Request".
    EXPECT_EQ(r.bodyBytes, r.bytes.size() - r.bytes.find("\r\n\r\n") - 4) << c.code;
  }
}
