// Feeds bytes through the steps the HTTP server takes for the requests of
// one connection, without a socket: ParseRequestHead with the server's head
// limit, the body by Content-Length or ChunkedDecoder, SplitTarget, then the
// form and the content type of the body. The same bytes are delivered once
// whole and once in pieces of a size the input chooses (as reads may split
// them); both deliveries must give the same requests and the same ending,
// so a request split across reads is never read differently.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/parse.h"
#include "http/target.h"
#include "check.h"


namespace {


struct Limits {
  size_t head;
  uint64_t body;
};

// What a connection made of the bytes: one line per request read, then how
// it ended ("eof", "cut" for a request left unfinished, or the status of the
// closing reply).
std::string serve(std::string_view in, size_t piece, Limits lim) {
  std::string log, pending;
  size_t pos = 0;
  auto more = [&] {
    if (pos >= in.size()) return false;
    pending.append(in.substr(pos, piece));
    pos += piece;
    return true;
  };
  http::Request req;
  for (int n = 0; n < 32; ++n) {
    req.Reset();
    http::RequestHead head;
    size_t scanned = 0;
    http::ParseResult pr = http::ParseResult::kIncomplete;
    if (!pending.empty()) pr = http::ParseRequestHead(pending, lim.head, &scanned, &req, &head);
    while (pr == http::ParseResult::kIncomplete) {
      CHECK(scanned <= pending.size());
      if (!more()) return log + (pending.empty() ? "eof" : "cut");
      pr = http::ParseRequestHead(pending, lim.head, &scanned, &req, &head);
    }
    if (pr == http::ParseResult::kTooLarge) return log + "431";
    if (pr == http::ParseResult::kBad) return log + "400";
    CHECK(head.length > 0 && head.length <= pending.size() && head.length <= lim.head);
    if (!head.chunked && head.contentLength > lim.body) return log + "413";

    size_t used = head.length;
    if (head.chunked) {
      http::ChunkedDecoder chunks;
      for (;;) {
        pr = chunks.Decode(pending, &used, lim.body, &req.body);
        CHECK(used <= pending.size());
        if (pr != http::ParseResult::kIncomplete) break;
        pending.erase(0, used);
        used = 0;
        if (!more()) return log + "cut";
      }
      if (pr == http::ParseResult::kTooLarge) return log + "413";
      if (pr != http::ParseResult::kDone) return log + "400";
      CHECK(req.body.size() <= lim.body);
    } else {
      while (pending.size() - used < head.contentLength)
        if (!more()) return log + "cut";
      req.body.assign(pending, used, head.contentLength);
      used += head.contentLength;
    }
    pending.erase(0, used);

    if (!http::SplitTarget(req.target, &req.path, &req.rawQuery)) return log + "400";
    CHECK(req.path.size() <= req.target.size() && req.rawQuery.size() <= req.target.size());
    log += req.method + " " + req.target + " " + std::to_string(req.versionMajor) + "." +
           std::to_string(req.versionMinor) + (head.keepAlive ? " keep" : " close") +
           (head.expectContinue ? " continue" : "") + "\n";
    for (size_t i = 0; i < req.header.size(); ++i) {
      std::string_view name = req.header.name(i);
      CHECK(http::Header::CanonicalKey(name) == name);
      log.append(name).append(": ").append(req.header.value(i)).append("\n");
    }
    log += std::to_string(req.body.size()) + ":" + req.body + "\n";
    std::string user = req.FormValue("username");
    log += "user=" + user + "\n";
    if (!req.body.empty()) CHECK(!http::DetectContentType(req.body).empty());
    if (!head.keepAlive) return log + "close";
  }
  return log + "many";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the piece size; the second: the server's limits or
  // small ones, so the limit checks are reached by small inputs.
  size_t piece = 1 + data[0] % 64;
  Limits lim = data[1] & 1 ? Limits{1u << 20, 64ull << 20} : Limits{64u + data[1], 32u + data[1]};
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string whole = serve(in, in.size() + 1, lim);
  std::string split = serve(in, piece, lim);
  CHECK(whole == split);
  return 0;
}
