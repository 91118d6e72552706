// A slow disk for one kind of file, loaded into the service with LD_PRELOAD
// by the fault tests: writes to a file opened under a path that contains
// TW_SLOW_WRITE_MATCH go through at TW_SLOW_WRITE_RATE bytes per second, at
// most 64 KiB per call (a short write, which every writer must handle).
// Everything else passes through untouched. Built without sanitizers: it
// sits in front of their interceptors.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 1 << 16;
constexpr size_t kCall = 64 << 10;
std::atomic<bool> slowFd[kMaxFd];

const char* match() {
  static const char* m = std::getenv("TW_SLOW_WRITE_MATCH");
  return m && *m ? m : nullptr;
}

double rate() {
  static const double r = [] {
    const char* v = std::getenv("TW_SLOW_WRITE_RATE");
    double d = v ? std::atof(v) : 0;
    return d > 0 ? d : 1e6;
  }();
  return r;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int noted(int fd, const char* path) {
  if (fd >= 0 && fd < kMaxFd) slowFd[fd] = path && match() && std::strstr(path, match());
  return fd;
}

bool slow(int fd) { return fd >= 0 && fd < kMaxFd && slowFd[fd]; }

// The time n bytes take on the slow disk.
void pace(size_t n) {
  double secs = static_cast<double>(n) / rate();
  timespec ts{static_cast<time_t>(secs), static_cast<long>((secs - static_cast<double>(static_cast<time_t>(secs))) * 1e9)};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

mode_t modeOf(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return noted(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return noted(real(path, flags, mode), path);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return noted(real(dir, path, flags, mode), path);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return noted(real(dir, path, flags, mode), path);
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxFd) slowFd[fd] = false;
  return real(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (!slow(fd)) return real(fd, buf, n);
  n = std::min(n, kCall);
  pace(n);
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (!slow(fd)) return real(fd, buf, n, off);
  n = std::min(n, kCall);
  pace(n);
  return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (!slow(fd)) return real(fd, buf, n, off);
  n = std::min(n, kCall);
  pace(n);
  return real(fd, buf, n, off);
}

}  // extern "C"
