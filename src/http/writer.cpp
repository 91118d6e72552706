/*
 * Turns a handler's response into the bytes of an HTTP/1.1 answer, and builds the fixed replies
 * sent before a connection is closed. WriteResponse fills the caller's string from status line to
 * body and leaves the sending to the caller. One status test governs both the written body and the
 * count from BodyBytes, so the two agree.
 */
#include "http/writer.h"

#include <ctime>

namespace http {

namespace {

// Digits come out lowest first, so they are collected in tmp and copied backwards: 404 is stored
// as 4, 0, 4. The do loop makes zero print as "0", and 24 places hold the 20 digits of the largest
// uint64_t.
void appendNumber(std::string& out, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out.push_back(tmp[--n]);
}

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

// The view points into this thread's buffer, so use or copy it before the same thread calls again:
// a call in a later second overwrites the text.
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
  out.clear();
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<uint64_t>(code));
  out.push_back(' ');
  std::string_view why = ReasonPhrase(code);
  if (why.empty()) {
    out.append("status code ");
    appendNumber(out, static_cast<uint64_t>(code));
  } else {
    out.append(why);
  }
  out.append("\r\n");
  const Header& h = resp.header();
  for (size_t i = 0; i < h.size(); ++i) {
    std::string_view n = h.name(i);
    if (n == "Content-Length" || n == "Date" || n == "Connection" || n == "Transfer-Encoding") continue;
    out.append(n).append(": ").append(h.value(i)).append("\r\n");
  }
  const std::string& body = resp.body();
  const bool withBody = bodyAllowed(code);
  if (withBody) {
    if (!body.empty() && !h.Has("Content-Type"))
      out.append("Content-Type: ").append(DetectContentType(body)).append("\r\n");
    out.append("Content-Length: ");
    // A HEAD answer states the full body size here too, although no body bytes follow and
    // BodyBytes gives 0 for it.
    appendNumber(out, body.size());
    out.append("\r\n");
  }
  out.append("Date: ").append(HttpDate()).append("\r\n");
  if (framing.close)
    out.append("Connection: close\r\n");
  else if (framing.http10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (withBody && !framing.head) out.append(body);
}

ClosingReply MakeClosingReply(int code) {
  const std::string text = std::to_string(code) + " " + std::string(ReasonPhrase(code));
  ClosingReply r;
  if (code == 503) {
    static constexpr std::string_view kBody = "service unavailable\n";
    // The literal Content-Length of 20 is the size of kBody, newline included; change both
    // together.
    r.bytes = "HTTP/1.1 " + text +
              "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: "
              "close\r\nContent-Length: 20\r\n\r\n" + std::string(kBody);
    r.bodyBytes = kBody.size();
    return r;
  }
  // Without a Content-Length the client finds the end of the body by the connection closing. For
  // 400 the body is "400 Bad Request", 15 bytes.
  r.bytes = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  r.bodyBytes = text.size();
  return r;
}

}  // namespace http
