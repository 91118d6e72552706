/*
 * Turns a handler's Response into the bytes of an HTTP/1.1 answer, and builds the fixed replies
 * sent before a close. WriteResponse gathers status, phrase, sniffed type and date first, sizes
 * the output from them, then fills it through one moving pointer. BodyBytes applies the same
 * status and HEAD rules as WriteResponse, so a change to either must be made in both. The only
 * state kept between calls is HttpDate's buffer, one per thread.
 */
#include "http/writer.h"

#include <ctime>

#include "platform/text.h"

namespace http {

namespace {

bool bodyAllowed(int code) { return code >= 200 && code != 204 && code != 304; }

}  // namespace

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The view points into this thread's buffer, which a call in a later second overwrites: copy it
// out before then, and don't pass it to another thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

uint64_t BodyBytes(const Response& resp, bool head) {
  if (head || !bodyAllowed(resp.status())) return 0;
  return resp.body().size();
}

void WriteResponse(Response& resp, Framing framing, std::string* outp) {
  std::string& out = *outp;
  const int code = resp.status();
  const uint64_t codeNumber = static_cast<uint64_t>(code);
  const std::string_view why = ReasonPhrase(code);
  const Header& h = resp.header();
  const std::string& body = resp.body();
  const bool withBody = bodyAllowed(code);
  const std::string_view type =
      withBody && !body.empty() && !h.Has("Content-Type") ? DetectContentType(body) : std::string_view();
  const std::string_view date = HttpDate();
  // The match is exact, letter case included.
  auto owned = [](std::string_view n) {
    return n == "Content-Length" || n == "Date" || n == "Connection" || n == "Transfer-Encoding";
  };
  // The head is written into room made for its longest form, then cut to
  // what it took: one size check for the head rather than one per piece.
  constexpr std::string_view kStatus = "HTTP/1.1 ", kNoReason = "status code ", kType = "Content-Type: ",
                             kLength = "Content-Length: ", kDate = "Date: ", kClose = "Connection: close\r\n",
                             kKeepAlive = "Connection: keep-alive\r\n";
  // An upper bound, since the writes below check nothing: it counts both kNoReason and the phrase
  // though only one is written, and kKeepAlive because it is longer than kClose. Any new piece of
  // the head must be added here.
  size_t room = kStatus.size() + 2 * platform::kDecimalRoom + kNoReason.size() + why.size() + 2 + kType.size() +
                type.size() + 2 + kLength.size() + 2 + kDate.size() + date.size() + 2 + kKeepAlive.size() + 2;
  // The 4 is ": " plus CRLF. Owned fields are counted too though skipped later, which only leaves
  // room over.
  for (size_t i = 0; i < h.size(); ++i) room += h.name(i).size() + h.value(i).size() + 4;
  out.resize(room);
  char* const start = out.data();
  char* p = platform::PutBytes(start, kStatus);
  p = platform::PutDecimal(p, codeNumber);
  *p++ = ' ';
  // A code without a phrase, such as 418, gives "HTTP/1.1 418 status code 418".
  if (why.empty()) {
    p = platform::PutBytes(p, kNoReason);
    p = platform::PutDecimal(p, codeNumber);
  } else {
    p = platform::PutBytes(p, why);
  }
  p = platform::PutBytes(p, "\r\n");
  for (size_t i = 0; i < h.size(); ++i) {
    const std::string_view n = h.name(i);
    if (owned(n)) continue;
    p = platform::PutBytes(p, n);
    p = platform::PutBytes(p, ": ");
    p = platform::PutBytes(p, h.value(i));
    p = platform::PutBytes(p, "\r\n");
  }
  if (withBody) {
    if (!type.empty()) {
      p = platform::PutBytes(p, kType);
      p = platform::PutBytes(p, type);
      p = platform::PutBytes(p, "\r\n");
    }
    // Written for an empty body too, as 0, and for HEAD with the size of the body that is left
    // out.
    p = platform::PutBytes(p, kLength);
    p = platform::PutDecimal(p, body.size());
    p = platform::PutBytes(p, "\r\n");
  }
  p = platform::PutBytes(p, kDate);
  p = platform::PutBytes(p, date);
  p = platform::PutBytes(p, "\r\n");
  // Close is tested first, so an HTTP/1.0 request whose connection ends gets "close"; an HTTP/1.1
  // connection that stays open gets no such line.
  if (framing.close)
    p = platform::PutBytes(p, kClose);
  else if (framing.http10)
    p = platform::PutBytes(p, kKeepAlive);
  p = platform::PutBytes(p, "\r\n");
  // Must come before the append, which adds at the string's end and may move its storage, leaving
  // start and p dangling.
  out.resize(static_cast<size_t>(p - start));
  if (withBody && !framing.head) out.append(body);
}

ClosingReply MakeClosingReply(int code) {
  const std::string text = std::to_string(code) + " " + std::string(ReasonPhrase(code));
  ClosingReply r;
  if (code == 503) {
    // The length is spelled out in the head below: 19 characters and the newline make 20. Change
    // both together.
    static constexpr std::string_view kBody = "service unavailable\n";
    r.bytes = "HTTP/1.1 " + text +
              "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: "
              "close\r\nContent-Length: 20\r\n\r\n" + std::string(kBody);
    r.bodyBytes = kBody.size();
    return r;
  }
  // No Content-Length here: the close marks the body's end. For 400 the body is "400 Bad Request",
  // so bodyBytes is 15.
  r.bytes = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  r.bodyBytes = text.size();
  return r;
}

}  // namespace http
