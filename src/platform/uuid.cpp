#include "platform/uuid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace platform {

namespace {
std::atomic<bool> g_fail{false};

void getrandomAll(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw RandomSourceFailure("random source failed: getrandom: " + SysErrorText(errno));
    }
    got += static_cast<size_t>(r);
  }
}

// Random bytes are drawn from the kernel a block at a time per thread, so
// that a registration costs no system call of its own. Every byte is used
// once; a block is wiped as it is handed out.
void fillRandom(unsigned char* buf, size_t n) {
  if (g_fail.load(std::memory_order_relaxed)) throw RandomSourceFailure("random source failed: getrandom: injected failure");
  thread_local unsigned char block[512];
  thread_local size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      getrandomAll(block, sizeof block);
      left = sizeof block;
    }
    size_t take = n < left ? n : left;
    unsigned char* from = block + (sizeof block - left);
    std::memcpy(buf, from, take);
    std::memset(from, 0, take);
    buf += take;
    n -= take;
    left -= take;
  }
}
}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  fillRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string s(36, '-');
  size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // the dashes
    s[o++] = kHexLower[b[i] >> 4];
    s[o++] = kHexLower[b[i] & 0x0f];
  }
  return s;
}

void SetRandomFailureForTesting(bool fail) { g_fail.store(fail); }

}  // namespace platform
