#include "platform/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace platform {

namespace {

std::atomic<LogFormat> format{LogFormat::Text};

// Held around every write(2) to standard error, so a logger batch and a
// Log line never interleave even where one write is not atomic (pipes,
// past PIPE_BUF).
Mutex& stderrLock() {
  static Mutex* mu = new Mutex;
  return *mu;
}

void writeAll(std::string_view s) {
  MutexLock lock(stderrLock());
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// The text of one second, local ("2006/01/02 15:04:05") or UTC
// ("2006-01-02T15:04:05"), kept per thread for the next line of the same
// second: the access lines of one second, hundreds of thousands under load,
// share it. A clock's text changes only from one second to the next (a
// change of offset included), so the kept text is the one that second
// formats to.
struct SecondText {
  std::time_t secs = 0;
  bool set = false;
  size_t n = 0;
  char text[32];
};
std::string_view secondText(std::time_t secs, bool utc) {
  thread_local SecondText kept[2];
  SecondText& k = kept[utc];
  if (!k.set || k.secs != secs) {
    std::tm tm{};
    utc ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm);
    k.n = std::strftime(k.text, sizeof k.text, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y/%m/%d %H:%M:%S", &tm);
    k.secs = secs;
    k.set = true;
  }
  return std::string_view(k.text, k.n);
}

void appendLocalPrefix(std::string* out, std::time_t secs) { out->append(secondText(secs, false)); }

constexpr size_t kNumberRoom = kDecimalRoom + 1;  // with a sign
char* putInt(char* p, int64_t n) {
  if (n < 0) *p++ = '-';
  return PutDecimal(p, n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
}
void appendNumber(std::string* out, uint64_t n, int width = 0) {
  char buf[kNumberRoom];
  out->append(buf, static_cast<size_t>(PutDecimal(buf, n, width) - buf));
}
void appendInt(std::string* out, int64_t n) {
  char buf[kNumberRoom + 1];
  out->append(buf, static_cast<size_t>(putInt(buf, n) - buf));
}

// Whole seconds and microseconds of t (the microseconds never negative).
std::time_t splitMicros(std::chrono::system_clock::time_point t, long* frac) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  *frac = static_cast<long>(us % 1000000);
  if (*frac < 0) {
    *frac += 1000000;
    --secs;
  }
  return secs;
}

void appendUTC(std::string* out, std::chrono::system_clock::time_point t) {
  long frac;
  out->append(secondText(splitMicros(t, &frac), true));
  out->push_back('.');
  appendNumber(out, static_cast<uint64_t>(frac), 6);
  out->push_back('Z');
}

// Leaves the msg string open: the caller appends its text, the closing quote and the brace. The
// level goes in unescaped, so it must hold nothing that JSON needs escaped.
void appendJSONHead(std::string* out, std::chrono::system_clock::time_point t, std::string_view level) {
  out->append("{\"time\":\"");
  appendUTC(out, t);
  out->append("\",\"level\":\"").append(level).append("\",\"msg\":\"");
}

void writeLine(std::string_view level, std::string_view message, bool timed) {
  std::string line;
  if (format.load(std::memory_order_relaxed) == LogFormat::JSON) {
    // A trailing newline of the message belongs to the line, not the text.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    appendJSONHead(&line, std::chrono::system_clock::now(), level);
    AppendJSONEscaped(&line, message);
    line.append("\"}\n");
  } else {
    if (timed) {
      appendLocalPrefix(&line, std::time(nullptr));
      line.push_back(' ');
    }
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
  }
  writeAll(line);  // one write(2) per line
}

// Text form of a byte string inside an access line: printable ASCII as it
// stands, ", \ and every other byte as \xHH; at most 4 bytes for each.
constexpr std::array<bool, 256> kStandsAsIs = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
char* putTextEscaped(char* p, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (kStandsAsIs[c]) {
      *p++ = ch;
    } else {
      *p++ = '\\';
      *p++ = 'x';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    }
  }
  return p;
}

// The length of the valid UTF-8 sequence at s[i] (0: not valid there).
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte gives the length and the top bits of the code point. 0xc0 and 0xc1 are left out
  // because they could only start overlong forms of ASCII. For c3 a9, cp starts at 3 and the loop
  // makes it (3 << 6) | 0x29 = 0xe9, with n = 2.
  if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3f);
  }
  // Rejects what the lead byte alone cannot show: overlong forms such as e0 80 80, which decodes
  // to 0, and UTF-16 surrogates such as ed a0 80, which decodes to U+D800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

// --- The access log ---------------------------------------------------------

constexpr size_t kFlushAt = 64 * 1024;      // a buffer this full wakes the logger
constexpr size_t kMaxPending = 1 << 20;     // per recording thread
constexpr size_t kMaxPath = 4096;
constexpr auto kFlushEvery = std::chrono::milliseconds(50);

// A record as it waits in a buffer: this head, then the client, method and
// path bytes.
struct Packed {
  int64_t timeMicros;
  uint64_t bytes;
  uint64_t micros;
  int32_t status;
  uint16_t clientLen;
  uint16_t methodLen;
  uint32_t pathLen;
  uint8_t pathCut;
};

// One thread's records. mu guards what the thread appends and the logger
// takes; next is set once before the buffer is published under the
// logger's lock and never changes, so the logger walks the list without it.
struct Buffer {
  Mutex mu;
  std::string data GUARDED_BY(mu);
  uint64_t dropped GUARDED_BY(mu) = 0;
  Buffer* next = nullptr;
  bool inUse = false;    // guarded by Logger::mu (another object's lock, which the analysis cannot name)
};

// mu guards the list's head (threads add their buffer at their first
// record), the logger thread and its stop flag, taken by Start and Stop on
// any thread.
struct Logger {
  Mutex mu;
  std::condition_variable wake;
  Buffer* buffers GUARDED_BY(mu) = nullptr;  // never freed; taken over by later threads
  bool stop GUARDED_BY(mu) = false;
  std::atomic<bool> on{false};
  std::atomic<bool> pokeSent{false};
  std::atomic<uint64_t> dropped{0};
  std::thread thread GUARDED_BY(mu);
};

Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

struct BufferHolder {
  Buffer* buf = nullptr;
  ~BufferHolder() {
    if (!buf) return;
    MutexLock lock(logger().mu);
    buf->inUse = false;  // its lines are still written by the logger
  }
};

Buffer& localBuffer() {
  thread_local BufferHolder h;
  if (!h.buf) [[unlikely]] {
    Logger& l = logger();
    MutexLock lock(l.mu);
    for (Buffer* b = l.buffers; b; b = b->next) {
      if (!b->inUse) {
        h.buf = b;
        break;
      }
    }
    if (!h.buf) {
      h.buf = new Buffer;
      h.buf->next = l.buffers;
      l.buffers = h.buf;
    }
    h.buf->inUse = true;
  }
  return *h.buf;
}

// Appends the line of one record in the current format; cut: the path was
// cut at kMaxPath, which the line shows with "..." after it.
void appendAccess(std::string* out, const AccessRecord& r, bool cut) {
  if (CurrentLogFormat() == LogFormat::JSON) {
    appendJSONHead(out, r.time, "info");
    out->append("access\",\"client\":\"");
    AppendJSONEscaped(out, r.client);
    out->append("\",\"method\":\"");
    AppendJSONEscaped(out, r.method);
    out->append("\",\"path\":\"");
    AppendJSONEscaped(out, r.path);
    if (cut) out->append("...");
    out->append("\",\"status\":");
    appendInt(out, r.status);
    out->append(",\"bytes\":");
    appendNumber(out, r.bytes);
    out->append(",\"duration_us\":");
    appendNumber(out, r.micros);
    out->append("}\n");
    return;
  }
  // The text line is written into room made for its longest form, then cut
  // to what it took: one size check for the line, not one per piece.
  long frac;
  const std::string_view second = secondText(splitMicros(r.time, &frac), false);
  const size_t at = out->size();
  out->resize(at + second.size() + 4 * (r.client.size() + r.method.size() + r.path.size()) + 4 * kNumberRoom + 16);
  char* p = PutBytes(out->data() + at, second);
  *p++ = '.';
  p = PutDecimal(p, static_cast<uint64_t>(frac), 6);
  *p++ = ' ';
  p = putTextEscaped(p, r.client);
  *p++ = ' ';
  p = putTextEscaped(p, r.method);
  p = PutBytes(p, " \"");
  p = putTextEscaped(p, r.path);
  if (cut) p = PutBytes(p, "...");
  p = PutBytes(p, "\" ");
  p = putInt(p, r.status);
  *p++ = ' ';
  p = PutDecimal(p, r.bytes);
  *p++ = ' ';
  p = PutDecimal(p, r.micros);
  p = PutBytes(p, "us\n");
  out->resize(static_cast<size_t>(p - out->data()));
}

void formatPacked(std::string* out, std::string_view data) {
  while (data.size() >= sizeof(Packed)) {
    Packed p;
    std::memcpy(&p, data.data(), sizeof p);
    data.remove_prefix(sizeof p);
    AccessRecord r;
    r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(p.timeMicros));
    r.client = data.substr(0, p.clientLen);
    r.method = data.substr(p.clientLen, p.methodLen);
    r.path = data.substr(static_cast<size_t>(p.clientLen) + p.methodLen, p.pathLen);
    r.status = p.status;
    r.bytes = p.bytes;
    r.micros = p.micros;
    data.remove_prefix(static_cast<size_t>(p.clientLen) + p.methodLen + p.pathLen);
    appendAccess(out, r, p.pathCut);
  }
}

// Takes every buffer's records and writes their lines; gives the drops seen.
void drain(Logger& l, std::string* spare, std::string* out) {
  // Buffers are only ever added at the head and never freed, so the list
  // from the head read here can be walked without the logger's lock (which
  // must not be held while standard error may block).
  Buffer* head;
  {
    MutexLock lock(l.mu);
    head = l.buffers;
  }
  for (Buffer* b = head; b; b = b->next) {
    uint64_t dropped;
    {
      MutexLock blk(b->mu);
      spare->swap(b->data);
      dropped = b->dropped;
      b->dropped = 0;
    }
    if (dropped) l.dropped.fetch_add(dropped, std::memory_order_relaxed);
    out->clear();
    formatPacked(out, *spare);
    spare->clear();
    if (!out->empty()) writeAll(*out);
  }
}

void runLogger() {
  Logger& l = logger();
  std::string spare, out;
  for (;;) {
    bool stopping;
    {
      UniqueLock lock(l.mu);
      l.wake.wait_for(lock.native(), kFlushEvery, [&l]() REQUIRES(l.mu) { return l.stop || l.pokeSent.load(); });
      stopping = l.stop;
    }
    l.pokeSent.store(false);
    drain(l, &spare, &out);
    if (stopping) return;
    // Buffers that grew past the trigger while being drained keep their
    // capacity; very large ones are given back.
    if (spare.capacity() > kMaxPending) std::string().swap(spare);
  }
}

}  // namespace

void SetLogFormat(LogFormat f) { format.store(f, std::memory_order_relaxed); }
LogFormat CurrentLogFormat() { return format.load(std::memory_order_relaxed); }

void Log(std::string_view message) { writeLine("info", message, true); }
void LogError(std::string_view message) { writeLine("error", message, true); }
void LogFatal(std::string_view message) { writeLine("fatal", message, false); }

void AppendJSONEscaped(std::string* out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out->append("\\n"), ++i;
    } else if (c == '\t') {
      out->append("\\t"), ++i;
    } else if (c == '\r') {
      out->append("\\r"), ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out->append("\\u00");
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
      ++i;
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (size_t n = utf8Length(s, i)) {
      out->append(s.substr(i, n));
      i += n;
    } else {
      out->append("\\ufffd");
      ++i;
    }
  }
}

std::string FormatAccess(const AccessRecord& r) {
  std::string line;
  line.reserve(96 + r.path.size());
  appendAccess(&line, r, false);
  return line;
}

bool StartAccessLog() {
  Logger& l = logger();
  MutexLock lock(l.mu);
  if (l.on.load() || l.thread.joinable()) return l.on.load();
  l.stop = false;
  try {
    l.thread = std::thread(runLogger);
  } catch (const std::system_error&) {
    return false;
  }
  l.on.store(true);
  return true;
}

bool AccessLogOn() { return logger().on.load(std::memory_order_relaxed); }

void AccessLog(const AccessRecord& r) {
  Logger& l = logger();
  if (!l.on.load(std::memory_order_relaxed)) return;
  Packed p{};
  p.timeMicros = std::chrono::duration_cast<std::chrono::microseconds>(r.time.time_since_epoch()).count();
  p.bytes = r.bytes;
  p.micros = r.micros;
  p.status = r.status;
  std::string_view client = r.client.substr(0, 0xffff), method = r.method.substr(0, 0xffff);
  std::string_view path = r.path.substr(0, kMaxPath);
  p.clientLen = static_cast<uint16_t>(client.size());
  p.methodLen = static_cast<uint16_t>(method.size());
  p.pathLen = static_cast<uint32_t>(path.size());
  p.pathCut = path.size() < r.path.size();
  const size_t need = sizeof p + client.size() + method.size() + path.size();

  Buffer& b = localBuffer();
  bool poke;
  {
    MutexLock lock(b.mu);
    if (b.data.size() + need > kMaxPending) {
      ++b.dropped;
      return;
    }
    b.data.append(reinterpret_cast<const char*>(&p), sizeof p);
    b.data.append(client).append(method).append(path);
    poke = b.data.size() >= kFlushAt;
  }
  if (poke && !l.pokeSent.exchange(true)) l.wake.notify_one();
}

void StopAccessLog() {
  Logger& l = logger();
  std::thread t;
  {
    MutexLock lock(l.mu);
    if (!l.thread.joinable()) return;
    l.on.store(false);
    l.stop = true;
    t = std::move(l.thread);
  }
  l.wake.notify_one();
  t.join();  // its last pass writes what was queued
}

uint64_t AccessLogDropped() {
  Logger& l = logger();
  uint64_t n = l.dropped.load(std::memory_order_relaxed);
  MutexLock lock(l.mu);
  for (Buffer* b = l.buffers; b; b = b->next) {
    MutexLock blk(b->mu);
    n += b->dropped;
  }
  return n;
}

}  // namespace platform
