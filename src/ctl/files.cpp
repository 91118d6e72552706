/*
 * Writes exports through a memory buffer into a partial file, a gzip stream or standard output,
 * and reads them back line by line. An ExportFile is opened, written to and then finished, and
 * Finish alone gives a file its final name. An ImportFile is opened, checked and then paged out:
 * Check sets the flag that Records demands. Both go through readLines, which builds a new zlib
 * reader over a duplicate descriptor for each pass.
 */
#include "ctl/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ctl/jsonl.h"
#include "platform/text.h"

namespace ctl {

namespace {

// write may take fewer bytes than it is given, so the view shrinks by what was taken: 10 bytes of
// which 4 are taken leave 6 for the next call. Empty input makes no call and succeeds.
platform::Error writeAllFd(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::SysError("write " + name, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

constexpr size_t kFlushAt = 1 << 20;

}  // namespace

// Text still in buf_ is dropped and nothing is renamed. gzclose closes fd_ as well, so only one
// branch may run; standard output is not this object's to close.
ExportFile::~ExportFile() {
  if (gz_) gzclose(gz_);
  else if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
}

platform::Error ExportFile::Open(const std::string& path) {
  path_ = path;
  if (path.empty()) {
    fd_ = STDOUT_FILENO;
    return {};
  }
  partial_ = path + ".partial";
  fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) return platform::SysError("create " + partial_, errno);
  // The test is on path because partial_ ends in ".partial". Once gzdopen succeeds the stream owns
  // fd_; if it fails, the destructor still closes fd_ itself.
  if (path.ends_with(".gz")) {
    gz_ = gzdopen(fd_, "wb6");
    if (!gz_) return platform::Error::New("gzip " + partial_ + ": cannot start the compression");
  }
  return {};
}

platform::Error ExportFile::Write(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() < kFlushAt) return {};
  std::string out;
  out.swap(buf_);
  if (gz_) {
    if (gzwrite(gz_, out.data(), static_cast<unsigned>(out.size())) != static_cast<int>(out.size()))
      return platform::Error::New("write " + partial_ + ": gzip failed");
    return {};
  }
  return writeAllFd(fd_, out, path_.empty() ? "standard output" : partial_);
}

platform::Error ExportFile::Finish() {
  std::string out;
  out.swap(buf_);
  const std::string name = path_.empty() ? "standard output" : partial_;
  if (gz_) {
    if (!out.empty() && gzwrite(gz_, out.data(), static_cast<unsigned>(out.size())) != static_cast<int>(out.size()))
      return platform::Error::New("write " + name + ": gzip failed");
    // gzclose writes the remaining compressed data, so its result counts as a write result. The
    // members are reset before it is looked at, since the destructor must not close a second time
    // even after a failure.
    int rc = gzclose(gz_);  // closes fd_ too
    gz_ = nullptr;
    fd_ = -1;
    if (rc != Z_OK) return platform::Error::New("close " + name + ": gzip failed");
  } else {
    if (platform::Error err = writeAllFd(fd_, out, name)) return err;
    if (path_.empty()) return {};
    // A plain file's data is forced to disk before the rename, so that the final name is not given
    // to contents a crash could still lose.
    if (::fsync(fd_) != 0) return platform::SysError("fsync " + name, errno);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return platform::SysError("close " + name, errno);
  }
  if (::rename(partial_.c_str(), path_.c_str()) != 0) return platform::SysError("rename " + partial_ + " to " + path_, errno);
  return {};
}

ImportFile::~ImportFile() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Error ImportFile::Open(const std::string& path) {
  if (path.empty()) {
    name_ = "standard input";
    return {};
  }
  name_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return platform::SysError("open " + path, errno);
  struct stat st{};
  // open accepts a directory for reading and only a later read would fail, so it is refused here.
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) return platform::Error::New(path + " is a directory");
  return {};
}

// The view passed to line points into buf, which is changed before the next chunk is added, so it
// is valid only during the call. An error from line ends the pass and is returned as it is.
platform::Error ImportFile::readLines(const std::function<platform::Error(uint64_t, std::string_view)>& line,
                                      int spool) {
  // gzclose closes the descriptor it was given, so it gets a duplicate and fd_ survives for the
  // next pass. A duplicate shares its file offset with fd_, hence the rewind; standard input may
  // be a pipe and is read from where it stands.
  int fd = fd_ >= 0 ? ::dup(fd_) : ::dup(STDIN_FILENO);
  if (fd < 0) return platform::SysError("read " + name_, errno);
  if (fd_ >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    ::close(fd);
    return platform::SysError("seek " + name_, err);
  }
  // gzdopen reads plain files as they are, and gzip-compressed ones
  // uncompressed; with a spool the raw bytes are copied first.
  int readFd = fd;
  if (spool >= 0) {
    char raw[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, raw, sizeof raw);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return platform::SysError("read " + name_, err);
      }
      if (n == 0) break;
      if (platform::Error err = writeAllFd(spool, std::string_view(raw, static_cast<size_t>(n)), "temporary file")) {
        ::close(fd);
        return err;
      }
    }
    ::close(fd);
    readFd = ::dup(spool);
    if (readFd < 0 || ::lseek(readFd, 0, SEEK_SET) != 0) return platform::SysError("read temporary file", errno);
  }
  gzFile gz = gzdopen(readFd, "rb");
  if (!gz) {
    ::close(readFd);
    return platform::Error::New("read " + name_ + ": cannot start reading");
  }
  gzbuffer(gz, 1 << 17);
  std::string buf;
  size_t pos = 0;
  uint64_t lineNo = 0;
  char chunk[1 << 16];
  platform::Error result;
  for (;;) {
    size_t end;
    // If buf holds ab, newline, cd, newline, ef, the loop passes on two lines and sets pos to 6;
    // the erase then leaves ef to be joined by the next chunk.
    while ((end = buf.find('\n', pos)) != std::string::npos) {
      ++lineNo;
      if (platform::Error err = line(lineNo, std::string_view(buf).substr(pos, end - pos))) {
        gzclose(gz);
        return err;
      }
      pos = end + 1;
    }
    buf.erase(0, pos);
    pos = 0;
    if (buf.size() > kMaxLine) {
      result = platform::Error::New(name_ + ": line " + std::to_string(lineNo + 1) + " is longer than " +
                                    std::to_string(kMaxLine >> 20) + " MiB");
      break;
    }
    int n = gzread(gz, chunk, sizeof chunk);
    if (n < 0) {
      int code = 0;
      const char* why = gzerror(gz, &code);
      result = platform::Error::New("read " + name_ + ": " + (code == Z_ERRNO ? platform::SysErrorText(errno) : why));
      break;
    }
    // gzread also returns 0 when compressed data stops midway, so the end is accepted only if zlib
    // reports no error and no unfinished line is left.
    if (n == 0) {
      int code = 0;
      gzerror(gz, &code);
      if (code != Z_OK && code != Z_BUF_ERROR) {
        result = platform::Error::New("read " + name_ + ": damaged gzip data");
      } else if (code == Z_BUF_ERROR) {
        result = platform::Error::New("read " + name_ + ": the gzip data is cut short");
      } else if (!buf.empty()) {
        result = platform::Error::New(name_ + ": line " + std::to_string(lineNo + 1) +
                                      " is cut short (the file ends inside it)");
      }
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  gzclose(gz);
  return result;
}

platform::Error ImportFile::Check(uint64_t* records) {
  int spool = -1;
  if (fd_ < 0) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    spool = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool < 0) return platform::SysError("temporary file in " + dir, errno);
  }
  uint64_t n = 0, trailerCount = 0, lastLine = 0;
  bool header = false, trailer = false;
  storage::Record r;
  platform::Error err = readLines(
      [&](uint64_t no, std::string_view line) -> platform::Error {
        lastLine = no;
        LineKind kind;
        uint64_t count = 0;
        if (platform::Error e = ParseLine(line, &kind, &r, &count))
          return platform::Error::New(name_ + ": line " + std::to_string(no) + ": " + e.message());
        if (trailer) return platform::Error::New(name_ + ": line " + std::to_string(no) + " comes after the closing line");
        if (no == 1 && kind != LineKind::kHeader)
          return platform::Error::New(name_ + ": line 1 is not the format line of a tarnwick export");
        if (no > 1 && kind == LineKind::kHeader)
          return platform::Error::New(name_ + ": line " + std::to_string(no) + " is a second format line");
        if (kind == LineKind::kHeader) header = true;
        if (kind == LineKind::kRecord) ++n;
        if (kind == LineKind::kTrailer) {
          trailer = true;
          trailerCount = count;
        }
        return {};
      },
      spool);
  if (err) {
    if (spool >= 0) ::close(spool);
    return err;
  }
  // From here on the spool is read like an ordinary file and closed by the destructor. It is
  // adopted only after a full read; on an error it is closed above and fd_ stays -1.
  if (spool >= 0) fd_ = spool;
  // A first line of another kind has already ended the pass, so no header here means that there
  // was no line at all.
  if (!header) return platform::Error::New(name_ + ": empty, not a tarnwick export");
  if (!trailer)
    return platform::Error::New(name_ + ": no closing line after line " + std::to_string(lastLine) +
                                ": the export is cut short");
  if (trailerCount != n)
    return platform::Error::New(name_ + ": the closing line counts " + std::to_string(trailerCount) +
                                " records, the file holds " + std::to_string(n));
  checked_ = true;
  *records = n;
  return {};
}

platform::Error ImportFile::Records(size_t pageSize, const storage::DB::ScanPage& page) {
  if (!checked_) return platform::Error::New(name_ + ": not checked");
  std::vector<storage::Record> out;
  platform::Error err = readLines(
      [&](uint64_t no, std::string_view line) -> platform::Error {
        LineKind kind;
        uint64_t count = 0;
        storage::Record r;
        if (platform::Error e = ParseLine(line, &kind, &r, &count))
          return platform::Error::New(name_ + ": line " + std::to_string(no) + ": " + e.message());
        if (kind != LineKind::kRecord) return {};
        out.push_back(std::move(r));
        // Five records with a pageSize of 2 go out as pages of 2, 2 and 1, the last by the call
        // after the pass. Without records, page is never called.
        if (out.size() < pageSize) return {};
        platform::Error e = page(out);
        out.clear();
        return e;
      },
      -1);
  if (err) return err;
  if (!out.empty()) return page(out);
  return {};
}

}  // namespace ctl
