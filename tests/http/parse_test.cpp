/*
 * Runs the request head parser and the chunked body decoder on strings in memory, without a
 * socket. Both are given the bytes received so far plus a position that the caller keeps between
 * calls, and answer kIncomplete until the input is finished, malformed or over a limit. A finished
 * head fills a Request with what the client asked and a RequestHead with the framing: where the
 * body starts, how long it is and whether the connection stays open. The decoder also carries
 * state of its own, so each body needs a new one.
 */
#include "http/parse.h"

#include <gtest/gtest.h>

#include <string>

using http::ChunkedDecoder;
using http::ParseRequestHead;
using http::ParseResult;
using http::Request;
using http::RequestHead;

namespace {

// For heads handed over whole: scanned starts at 0 on each call, so a head that arrives in pieces
// must call ParseRequestHead itself and keep scanned.
ParseResult parse(const std::string& data, Request* req, RequestHead* head, size_t max = 1 << 20) {
  size_t scanned = 0;
  return ParseRequestHead(data, max, &scanned, req, head);
}

}  // namespace

TEST(ParseHead, FieldsFramingAndPieces) {
  // Mixes what a lenient reading must take: an empty line before the request line, one field ended
  // by a bare LF, blanks around a value, and a name repeated in another case.
  const std::string text =
      "\r\nPOST /a%20b?x=1 HTTP/1.1\r\nhost:  h \r\ncontent-length: 3\nX-A: 1\r\nx-a: 2\r\n\r\nabcGET";
  // Fed in growing prefixes, the head is incomplete until its blank line.
  const size_t headLen = text.find("abc");
  Request req;
  RequestHead head;
  // Carried through all the calls below. That works because each prefix starts at the same byte
  // and only grows.
  size_t scanned = 0;
  for (size_t n = 0; n < headLen; ++n)
    ASSERT_EQ(ParseRequestHead(std::string_view(text).substr(0, n), 1 << 20, &scanned, &req, &head),
              ParseResult::kIncomplete)
        << n;
  ASSERT_EQ(ParseRequestHead(text, 1 << 20, &scanned, &req, &head), ParseResult::kDone);
  // The length counts the leading empty line and the closing one, so the body's "abc" starts
  // exactly there.
  EXPECT_EQ(head.length, headLen);
  EXPECT_EQ(req.method, "POST");
  // The target is kept as sent, its escape not decoded.
  EXPECT_EQ(req.target, "/a%20b?x=1");
  EXPECT_EQ(req.versionMinor, 1);
  EXPECT_EQ(req.header.Get("Host"), "h");
  EXPECT_EQ(req.header.CountExact("X-A"), 2u);
  EXPECT_EQ(head.contentLength, 3u);
  EXPECT_FALSE(head.chunked);
  EXPECT_TRUE(head.keepAlive);
}

TEST(ParseHead, KeepAliveAndExpect) {
  struct Case {
    const char* text;
    bool keepAlive;
    bool expectContinue;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true, true},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    Request req;
    RequestHead head;
    ASSERT_EQ(parse(c.text, &req, &head), ParseResult::kDone) << c.text;
    EXPECT_EQ(head.keepAlive, c.keepAlive) << c.text;
    EXPECT_EQ(head.expectContinue, c.expectContinue) << c.text;
  }
}

// Each text ends in a blank line, so the answer is a verdict on a complete head. Two differing
// lengths, or a length next to chunked, are refused because the end of the body would be
// ambiguous.
TEST(ParseHead, Refused) {
  for (const char* bad : {
           "GARBAGE\r\n\r\n",
           "GET /x HTTP/9.9\r\n\r\n",
           "GET /x HTTP/1.1 extra\r\n\r\n",
           "G(T /x HTTP/1.1\r\n\r\n",
           "GET  HTTP/1.1\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: h\r\nName : v\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: h\r\nA: 1\r\n folded\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: h\r\nA: a\x01z\r\n\r\n",
           "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
           "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
           "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
           "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
           // HTTP/1.1 needs exactly one Host, of host and port bytes
           "GET /x HTTP/1.1\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n",
           "GET /x HTTP/1.1\r\nHost: a\x7f\r\n\r\n",
           "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       }) {
    Request req;
    RequestHead head;
    EXPECT_EQ(parse(bad, &req, &head), ParseResult::kBad) << bad;
  }
  // Over the limit, finished or not.
  Request req;
  RequestHead head;
  // 128 bytes without its blank line, 132 with it. Against a limit of 64 the unfinished head is
  // already refused, so a client can't make the buffer grow by never ending its head.
  const std::string big = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100, 'a');
  EXPECT_EQ(parse(big, &req, &head, 64), ParseResult::kTooLarge);
  EXPECT_EQ(parse(big + "\r\n\r\n", &req, &head, 64), ParseResult::kTooLarge);
  EXPECT_EQ(parse(big + "\r\n\r\n", &req, &head, 1024), ParseResult::kDone);
}

// The target and field values are checked a word of 8 bytes at a time:
// every length from below a word to past two, a head whose length falls
// on every residue, and each byte class at each position of a word.
TEST(ParseHead, EachByteAtEachPositionOfAWord) {
  struct Byte {
    char c;
    bool inTarget, inValue;  // accepted there
  } bytes[] = {
      {'x', true, true},    {'~', true, true},    {'\x80', true, true}, {'\xff', true, true},
      {'\t', false, true},  {' ', false, true},   {'\r', false, false}, {'\n', false, false},
      {'\0', false, false}, {'\x01', false, false}, {'\x1f', false, false}, {'\x7f', false, false},
  };
  for (size_t len = 1; len <= 17; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const Byte& b : bytes) {
        // A std::string keeps the '\0' case as a real byte; a C string would end there.
        std::string word(len, 'a');
        word[at] = b.c;
        const std::string target = "/" + word;
        // The z also matters for '\n' in the last place: it leaves "z" as a line without a colon,
        // which is refused. Without it the line after would be empty and end the head as a good
        // one.
        const std::string value = word + "z";  // blanks are trimmed at the ends only
        const std::string inTarget = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
        const std::string inValue = "GET / HTTP/1.1\r\nHost: h\r\nX-W: " + value + "\r\n\r\n";
        Request req;
        RequestHead head;
        ASSERT_EQ(parse(inTarget, &req, &head), b.inTarget ? ParseResult::kDone : ParseResult::kBad)
            << len << " " << at << " " << int(b.c);
        if (b.inTarget) {
          EXPECT_EQ(req.target, target);
        }
        Request req2;
        ASSERT_EQ(parse(inValue, &req2, &head), b.inValue ? ParseResult::kDone : ParseResult::kBad)
            << len << " " << at << " " << int(b.c);
        if (b.inValue) {
          // Only a blank in first place is trimmed: for length 3 a tab at 0 gives "aaz", while a
          // tab at 1 stays inside the value.
          EXPECT_EQ(req2.header.Get("X-W"), value.substr(at == 0 && (b.c == ' ' || b.c == '\t') ? 1 : 0));
          EXPECT_EQ(head.length, inValue.size());
        }
      }
    }
  }
}

// A head of more lines than the parser keeps the ends of on its first
// pass: the later lines are read as the earlier ones, a bad one refused.
TEST(ParseHead, ManyLines) {
  for (int lines : {30, 31, 32, 33, 40}) {
    std::string text = "GET / HTTP/1.1\r\nHost: h\r\n";
    // Line ends alternate between CRLF and bare LF, so a line end found wrongly would shift a
    // value.
    for (int i = 0; i < lines; ++i) text += "X-" + std::to_string(i) + ": " + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
    Request req;
    RequestHead head;
    ASSERT_EQ(parse(text + "\r\n", &req, &head), ParseResult::kDone) << lines;
    // Host is field 0, hence the one more here and the i + 1 below.
    ASSERT_EQ(req.header.size(), static_cast<size_t>(lines) + 1);
    for (int i = 0; i < lines; ++i) EXPECT_EQ(req.header.value(i + 1), std::to_string(i)) << lines;
    // The bad line comes after all the good ones: with 40 of them it is the 43rd line of the head.
    Request bad;
    EXPECT_EQ(parse(text + "no colon\r\n\r\n", &bad, &head), ParseResult::kBad) << lines;
  }
}

TEST(Chunked, DecodesInAnyPiecesAndRefusesBadFraming) {
  // A chunk with an extension, then a one-byte chunk (a blank) framed by bare LFs, the last chunk,
  // a trailer, and the start of whatever follows on the connection.
  const std::string wire = "5;name=v\r\nhello\r\n1\n \n0\r\nTrailer: x\r\n\r\nNEXT";
  // Byte by byte, as a slow client sends it.
  ChunkedDecoder d;
  std::string body, buf;
  size_t pos = 0;
  ParseResult r = ParseResult::kIncomplete;
  for (char c : wire) {
    buf.push_back(c);
    // buf is never trimmed, so pos has to carry over; body is appended to across the calls.
    r = d.Decode(buf, &pos, 1 << 20, 1 << 20, &body);
    if (r != ParseResult::kIncomplete) break;
  }
  ASSERT_EQ(r, ParseResult::kDone);
  EXPECT_EQ(body, "hello ");
  // Nothing is left because the loop breaks on the byte that completes the trailers, before any of
  // "NEXT" is fed.
  EXPECT_EQ(buf.substr(pos), "") << "the decoder stops after the trailers";
  pos = 0;
  body.clear();
  ChunkedDecoder whole;
  ASSERT_EQ(whole.Decode(wire, &pos, 1 << 20, 1 << 20, &body), ParseResult::kDone);
  // Given everything at once, pos must stop at the first byte after the body, since the rest
  // belongs to the next request.
  EXPECT_EQ(wire.substr(pos), "NEXT");

  // Sizes are hex: "11" is 17, and it is refused on its size line, before any data has come. The
  // long run of f digits is bad framing, not merely too large. After "abc" a line end must follow,
  // so the X is refused.
  struct Case {
    const char* wire;
    ParseResult want;
  } cases[] = {
      {"zz\r\n", ParseResult::kBad},
      {"\r\n", ParseResult::kBad},
      {"3\r\nabcX\r\n", ParseResult::kBad},
      {"fffffffffffffffff\r\n", ParseResult::kBad},
      {"11\r\n", ParseResult::kTooLarge},  // 17 bytes against a limit of 16
  };
  for (const Case& c : cases) {
    ChunkedDecoder dec;
    std::string b;
    size_t p = 0;
    EXPECT_EQ(dec.Decode(c.wire, &p, 16, 16, &b), c.want) << c.wire;
  }
}
