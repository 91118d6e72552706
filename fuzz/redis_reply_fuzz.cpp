// The redis store's reply framer (the bounds it reads replies within):
// bytes fed whole and in pieces of any size end the same way, and a stream
// it accepts is one that hiredis's reader, which builds the replies after
// it, reads without error into exactly as many replies.
#include <hiredis/hiredis.h>

#include <cstdint>
#include <string_view>

#include "check.h"
#include "storage/redis/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  storage::redis::ReplyFramer whole;
  const bool wholeOk = !whole.Feed(in);
  storage::redis::ReplyFramer pieces;
  bool piecesOk = true;
  for (size_t at = 0; at < in.size() && piecesOk; at += piece) piecesOk = !pieces.Feed(in.substr(at, piece));
  CHECK(wholeOk == piecesOk);
  if (!wholeOk) return 0;
  CHECK(whole.replies() == pieces.replies());

  redisReader* reader = redisReaderCreate();
  CHECK(redisReaderFeed(reader, in.data(), in.size()) == REDIS_OK);
  uint64_t n = 0;
  for (;;) {
    void* reply = nullptr;
    CHECK(redisReaderGetReply(reader, &reply) == REDIS_OK);
    if (!reply) break;
    freeReplyObject(reply);
    ++n;
  }
  redisReaderFree(reader);
  CHECK(n == whole.replies());
  return 0;
}
