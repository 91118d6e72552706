/*
 * Drives the reader that turns a connection's bytes into requests. Feed takes the next bytes and
 * answers that it needs more, has a request ready, or rejects with an HTTP status; after a ready
 * request, Next moves on to the following one, whose bytes may already be buffered. The tests
 * check that the results don't depend on how reads split the bytes, how much of a body is kept,
 * how readers share a memory budget, and which status each refusal carries. Limits and budget are
 * passed by pointer, so they are declared before the readers and outlive them.
 */
#include "http/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

using http::BodyBudget;
using http::ReaderLimits;
using http::RequestReader;
using Status = http::RequestReader::Status;

namespace {

// What a reader made of the bytes, fed in pieces of the given size: one
// line per request, then how it ended.
std::string readAll(const std::string& wire, size_t piece, const ReaderLimits& limits) {
  // The log is the whole observable result, so two ways of splitting the same bytes can be
  // compared as strings.
  RequestReader r(&limits);
  std::string log;
  size_t pos = 0;
  for (;;) {
    // An empty Feed first: a pipelined request may already lie complete in the reader, and waiting
    // for new bytes would miss it once the wire is used up.
    Status st = r.Feed({});
    while (st == Status::kNeedMore) {
      // "cut" means the bytes ended inside a request, "eof" between requests. The check also keeps
      // substr in range, since pos can step past the end.
      if (pos >= wire.size()) return log + (r.holding() || r.inBody() ? "cut" : "eof");
      st = r.Feed(std::string_view(wire).substr(pos, piece));
      pos += piece;
    }
    if (st == Status::kReject) return log + std::to_string(r.status());
    const http::Request& q = r.request();
    log += q.method + " " + q.path + "?" + q.rawQuery + " [" + q.body + "]\n";
    // In the first case the HTTP/1.0 request ends the log here, so "/never" does not appear in it.
    if (!r.keepAlive()) return log + "close";  // as the server does
    r.Next();
  }
}

}  // namespace

TEST(RequestReader, SameRequestsWhateverTheReadsSplit) {
  const std::string cases[] = {
      // pipelined, with Content-Length and chunked bodies and a close
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /users/submit HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10\r\n\r\nusername=q"
      "POST /users/submit HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\nuser\r\n6;x=y\r\nname=z\r\n0\r\nT: 1\r\n\r\n"
      "GET /b HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n",
      // a body to a route that reads no form, then a bad request
      "POST /authorize/x HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 5\r\n\r\nabcdeGET /x HTTP/1.1\r\n\r\n",
      // an unfinished body, and an unfinished head
      "POST /users/submit HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc",
      "GET /a HTTP/1.1\r\nHost: h\r\n",
      "\r\n\r\nGET /blank-lines-first HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /users/submit HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
  };
  ReaderLimits limits;
  // Decides by method and path whether a body is kept. The body sent to /authorize/x is still read
  // past, but shows as [].
  limits.readsForm = [](std::string_view method, std::string_view path) {
    return method == "POST" && path == "/users/submit";
  };
  for (const std::string& wire : cases) {
    // A piece one byte longer than the wire delivers it in a single read, the reference for the
    // smaller pieces.
    const std::string whole = readAll(wire, wire.size() + 1, limits);
    for (size_t piece : {1, 2, 3, 7, 64})
      EXPECT_EQ(readAll(wire, piece, limits), whole) << "pieces of " << piece << ":\n" << wire;
  }
  // Fixed results as well, since a reader that is wrong in the same way for every split would pass
  // the loop above.
  EXPECT_EQ(readAll(cases[0], 5, limits),
            "GET /a?x=1 []\nPOST /users/submit? [username=q]\nPOST /users/submit? [username=z]\nGET /b? []\nclose");
  EXPECT_EQ(readAll(cases[1], 5, limits), "POST /authorize/x? []\n400");
  EXPECT_EQ(readAll(cases[2], 5, limits), "cut");
  EXPECT_EQ(readAll(cases[5], 5, limits), "400");
}

// An oversized form body is not refused here: the request still becomes ready, with its body cut.
// Urlencoded keeps one byte more than 10 MiB, which lets ReadForm see that it is too long and
// ignore it; multipart stops at exactly 32 MiB.
TEST(RequestReader, KeepsOnlyWhatFormReadingUses) {
  struct Case {
    const char* what;
    std::string head;  // without Content-Length
    size_t bodyBytes;
    bool readsForm;
    size_t kept;
  } cases[] = {
      {"urlencoded POST", "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n", 5000,
       true, 5000},
      {"urlencoded past 10 MiB", "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       11u << 20, true, (10u << 20) + 1},
      {"multipart past 32 MiB", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n",
       40u << 20, true, 32u << 20},
      {"urlencoded GET", "GET /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n", 5000, true,
       0},
      {"no form type", "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n", 5000, true, 0},
      {"route reads no form", "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       5000, false, 0},
  };
  const std::string filler(64 << 10, 'a');
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      ReaderLimits limits;
      limits.readsForm = [&c](std::string_view, std::string_view) { return c.readsForm; };
      RequestReader r(&limits);
      std::string head = c.head + (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                           : "Content-Length: " + std::to_string(c.bodyBytes) + "\r\n\r\n");
      // The head goes alone, so the body is always spread over later reads.
      ASSERT_EQ(r.Feed(head), Status::kNeedMore) << c.what;
      Status st = Status::kNeedMore;
      for (size_t sent = 0; sent < c.bodyBytes;) {
        const size_t n = std::min(filler.size(), c.bodyBytes - sent);
        std::string piece;
        if (chunked) {
          char size[32];
          // Chunk sizes are written in hex: 5000 bytes become "1388", a full 64 KiB piece "10000".
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          piece = size + filler.substr(0, n) + "\r\n";
        } else {
          piece = filler.substr(0, n);
        }
        sent += n;
        st = r.Feed(piece);
        // Checked after each piece: the cap must hold while the body arrives, not just at its end.
        ASSERT_LE(r.request().body.size(), c.kept) << c.what;
      }
      // With Content-Length the last piece already completes the request; a chunked body needs its
      // zero chunk.
      if (chunked) st = r.Feed("0\r\n\r\n");
      ASSERT_EQ(st, Status::kReady) << c.what;
      EXPECT_EQ(r.request().body.size(), c.kept) << c.what << (chunked ? " chunked" : "");
    }
  }
}

TEST(RequestReader, BodiesHeldAcrossReadsShareTheBudget) {
  // Declared first so that it is destroyed last: readers give their share back when they are
  // destroyed.
  BodyBudget budget(100);
  ReaderLimits limits;
  limits.budget = &budget;
  const std::string head =
      "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 80\r\n\r\n";
  // A body that comes whole with its head is not held across a read.
  RequestReader whole(&limits);
  ASSERT_EQ(whole.Feed(head + std::string(80, 'w')), Status::kReady);
  EXPECT_EQ(budget.held(), 0u);

  RequestReader a(&limits), b(&limits);
  ASSERT_EQ(a.Feed(head + std::string(60, 'a')), Status::kNeedMore);
  EXPECT_EQ(budget.held(), 60u);
  // 60 bytes would fit alone, but 60 + 60 is over 100. The refused reader leaves nothing charged,
  // so the total stays at 60.
  ASSERT_EQ(b.Feed(head + std::string(60, 'b')), Status::kReject);
  EXPECT_EQ(b.status(), 503);
  EXPECT_EQ(budget.held(), 60u);
  // The last 20 bytes are charged too, although they complete the body; Next releases all 80.
  ASSERT_EQ(a.Feed(std::string(20, 'a')), Status::kReady);
  EXPECT_EQ(budget.held(), 80u) << "held to the end of its request";
  a.Next();
  EXPECT_EQ(budget.held(), 0u);
  {
    RequestReader c(&limits);
    ASSERT_EQ(c.Feed(head + std::string(60, 'c')), Status::kNeedMore);
  }
  EXPECT_EQ(budget.held(), 0u) << "a reader that goes gives its share back";
}

TEST(RequestReader, ContinueAndRefusals) {
  ReaderLimits limits;
  limits.maxHead = 200;
  limits.maxBody = 1000;
  {
    RequestReader r(&limits);
    ASSERT_EQ(r.Feed("POST /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"),
              Status::kNeedMore);
    EXPECT_TRUE(r.TakeContinue());
    EXPECT_FALSE(r.TakeContinue()) << "owed once";
    EXPECT_EQ(r.Feed("abc"), Status::kReady);
  }
  // A long head gets 431 whether or not it has ended. Chunk size 3e9 is 1001, one over maxBody,
  // and is refused before its data comes.
  struct Case {
    std::string wire;
    int status;
  } cases[] = {
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      {"GET /" + std::string(300, 'a'), 431},
      {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n", 413},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    RequestReader r(&limits);
    EXPECT_EQ(r.Feed(c.wire), Status::kReject) << c.wire;
    EXPECT_EQ(r.status(), c.status) << c.wire;
  }
}
