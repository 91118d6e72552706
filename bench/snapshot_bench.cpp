// The cache kind's snapshot write: a table holding the records of USERS
// registered and authorized users (a user record, an access record and a
// token record each, as the service stores them) is written to a snapshot
// file, ROUNDS times, and the time of each write, the file's size and the
// rate are printed; then the file is loaded again once.
//
//   tw_snapshot_bench DIR [USERS=1000000] [ROUNDS=3] [keep]
//
// With keep the snapshot is left at DIR/bench.snap (the table's users are
// user0, user1, ...), for starting the service on it.
// DIR on the disk under test: each write ends with fsync, so the figure is
// the disk's as much as the encoder's. DIR on a tmpfs (/dev/shm) gives the
// cost of encoding and copying alone.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "storage/cache/items.h"

namespace {

std::string uuid(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s(36, '-');
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = hex[rng() & 15];
  return s;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [USERS] [ROUNDS] [keep]\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/bench.snap";
  const long users = argc > 2 ? std::atol(argv[2]) : 1000000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool keep = argc > 4 && std::string(argv[4]) == "keep";

  storage::cache::ItemTable table(std::chrono::hours(1));
  std::mt19937_64 rng(42);
  for (long i = 0; i < users; ++i) {
    std::string id = uuid(rng), access = uuid(rng);
    table.Set("user" + std::to_string(i) + "/users", id);
    table.Set(id + "/access", access);
    table.Set(access + "/token", uuid(rng));
  }
  std::printf("users %ld, records %zu\n", users, table.Size());
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    platform::Error err = table.SaveFile(path);
    double s = seconds(std::chrono::steady_clock::now() - t0);
    if (err) {
      std::fprintf(stderr, "write failed: %s\n", err.message().c_str());
      return 1;
    }
    struct stat st{};
    ::stat(path.c_str(), &st);
    std::printf("write %d: %.3f s, %.1f MB, %.0f MB/s\n", r + 1, s, st.st_size / 1e6, st.st_size / 1e6 / s);
  }
  storage::cache::ItemTable loaded(std::chrono::hours(1));
  auto t0 = std::chrono::steady_clock::now();
  if (platform::Error err = loaded.LoadFile(path)) {
    std::fprintf(stderr, "load failed: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("load: %.3f s, records %zu\n", seconds(std::chrono::steady_clock::now() - t0), loaded.Size());
  if (!keep) std::remove(path.c_str());
  return loaded.Size() == table.Size() ? 0 : 1;
}
