// Export files: written whole or not at all, read only once they are known
// to be whole.
//
// ExportFile writes to "<path>.partial" (mode 0600: an export holds
// access values) and renames it to path when Finish succeeds; without
// Finish (an error, a signal) the partial file is all there is, and path
// itself is never a cut-short export. A path ending in ".gz" is written
// gzip-compressed. With no path, standard output is written.
//
// ImportFile reads a file (gzip-compressed or plain, told by its first
// bytes) or standard input. Check reads it through once and refuses it
// unless every line parses, the first is the format line, the last the
// closing line and its count matches; standard input is kept in an
// unlinked temporary file meanwhile, so it can be read a second time.
// Records then hands out the records in pages. Lines longer than
// kMaxLine are refused.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "ctl/transfer.h"
#include "platform/error.h"

namespace ctl {

class ExportFile {
 public:
  ExportFile() = default;
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  // path empty: standard output.
  platform::Error Open(const std::string& path);
  platform::Error Write(std::string_view bytes);
  // Flushes, closes and (for a file) renames the partial file into place.
  platform::Error Finish();

 private:
  std::string path_, partial_;
  int fd_ = -1;
  gzFile gz_ = nullptr;
  std::string buf_;
};

class ImportFile {
 public:
  static constexpr size_t kMaxLine = 64 << 20;

  ImportFile() = default;
  ~ImportFile();
  ImportFile(const ImportFile&) = delete;
  ImportFile& operator=(const ImportFile&) = delete;

  // path empty: standard input.
  platform::Error Open(const std::string& path);
  // The whole file checked (see above); *records is the record count.
  platform::Error Check(uint64_t* records);
  // The records, read again from the start, in pages of pageSize.
  platform::Error Records(size_t pageSize, const storage::DB::ScanPage& page);
  Source AsSource(size_t pageSize) {
    return [this, pageSize](const storage::DB::ScanPage& page) { return Records(pageSize, page); };
  }

 private:
  // Reads the file from its start, line by line; line is called for each
  // with its number. spool: every byte read is also written to spoolFd_.
  platform::Error readLines(const std::function<platform::Error(uint64_t, std::string_view)>& line, int spool);

  std::string name_;  // for errors: the path, or "standard input"
  int fd_ = -1;       // the file (or the spooled copy of standard input)
  bool checked_ = false;
};

}  // namespace ctl
