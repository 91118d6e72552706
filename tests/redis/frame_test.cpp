// The bounds the redis store reads replies within: each stream is fed
// whole and one byte at a time, with the same outcome, and where it is
// accepted, hiredis's reader finds as many replies in it.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>

#include "storage/redis/frame.h"

namespace {

using storage::redis::ReplyFramer;

// For a refused stream the replies field is not compared.
struct Case {
  std::string name;
  std::string bytes;
  bool ok;
  uint64_t replies;  // complete replies, when ok
};

// Wraps one integer in depth arrays of one element each: nested(2) is "*1\r\n*1\r\n:1\r\n".
// However deep, it is a single complete reply.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

uint64_t hiredisReplies(const std::string& bytes) {
  redisReader* r = redisReaderCreate();
  redisReaderFeed(r, bytes.data(), bytes.size());
  uint64_t n = 0;
  void* reply = nullptr;
  // An incomplete reply gives REDIS_OK with a null pointer, so both tests are needed: "$5\r\nab"
  // ends the loop with a count of 0.
  while (redisReaderGetReply(r, &reply) == REDIS_OK && reply) {
    freeReplyObject(reply);
    ++n;
  }
  redisReaderFree(r);
  return n;
}

TEST(RedisFrame, BoundsAndFraming) {
  const std::string longLine = "-" + std::string(storage::redis::kMaxLine + 1, 'e') + "\r\n";
  // The size limits are met at the head, before any payload: a bulk of kMaxBulk is accepted with 0
  // replies so far, and one byte more is refused from its length alone. A stream counts as refused
  // even when a good reply came first, as in the last case.
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", true, 1},
      {"error, then integer", "-ERR no\r\n:-12\r\n", true, 2},
      {"nil bulk", "$-1\r\n", true, 1},
      {"empty bulk", "$0\r\n\r\n", true, 1},
      {"bulk holding CR LF", "$4\r\na\r\nb\r\n", true, 1},
      {"array of mixed items", "*3\r\n$1\r\na\r\n:5\r\n*0\r\n", true, 1},
      {"nil array", "*-1\r\n", true, 1},
      {"incomplete bulk", "$5\r\nab", true, 0},
      {"largest bulk, its head", "$" + std::to_string(storage::redis::kMaxBulk) + "\r\n", true, 0},
      {"arrays nested 7 deep", nested(7), true, 1},
      {"bulk over the bound", "$" + std::to_string(storage::redis::kMaxBulk + 1) + "\r\n", false, 0},
      {"huge bulk", "$2000000000\r\nabc", false, 0},
      {"array over the bound", "*" + std::to_string(storage::redis::kMaxElements + 1) + "\r\n", false, 0},
      {"arrays nested 8 deep", nested(8), false, 0},
      {"bulk longer than its length", "$3\r\nabcd\r\n", false, 0},
      {"negative length", "$-2\r\n", false, 0},
      {"length without digits", "$\r\n", false, 0},
      {"number with a letter", ":1a\r\n", false, 0},
      {"leading zero", ":-06\r\n", false, 0},
      {"negative zero", ":-0\r\n", false, 0},
      {"zero, and the smallest number", ":0\r\n:-9223372036854775808\r\n", true, 2},
      {"number over 64 bits signed", ":9223372036854775808\r\n", false, 0},
      {"unknown type", "%1\r\n", false, 0},
      {"carriage return alone", "+OK\rX", false, 0},
      {"line over the bound", longLine, false, 0},
      {"good reply, then garbage", "+OK\r\nhello", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyFramer whole;
    // Feed returns an error that is true on failure, hence the negation.
    const bool wholeOk = !whole.Feed(c.bytes);
    ReplyFramer pieces;
    bool piecesOk = true;
    // The && stops feeding at the first error, so piecesOk records whether the bytes were accepted
    // up to the end.
    for (char ch : c.bytes) piecesOk = piecesOk && !pieces.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(wholeOk, c.ok);
    EXPECT_EQ(piecesOk, c.ok);
    if (!c.ok) {
      // Once framing is lost, nothing tells where the next reply starts, so even a well-formed one
      // must be refused.
      EXPECT_TRUE(whole.Feed("+OK\r\n")) << "a failed framer stays failed";
      continue;
    }
    EXPECT_EQ(whole.replies(), c.replies);
    // Equal counts show that a reply split between calls, even inside its CR LF, is counted once.
    EXPECT_EQ(pieces.replies(), c.replies);
    if (c.bytes.size() < 1024) {
      EXPECT_EQ(hiredisReplies(c.bytes), c.replies);
    }
  }
}

}  // namespace
