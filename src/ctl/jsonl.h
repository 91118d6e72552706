// The export format of tarnwickctl: JSON Lines, one JSON object per line,
// each line ended by "\n".
//
//   {"format":"tarnwick-export","version":1}          the first line
//   {"ns":"alice","key":"users","value":"0f8e..."}    one line per record
//   {"end":true,"records":3}                          the last line
//
// A record's namespace, key and value are byte strings. Each goes as a JSON
// string when its bytes are valid UTF-8 (with the JSON escapes for '"', '\'
// and the control bytes), and otherwise under the field name with "64"
// added ("ns64", "key64", "value64") as standard base64 with padding. The
// service's own records are UUID texts and user names, so they read as
// they are. The closing line carries the number of record lines: a file
// cut short anywhere, at a line end included, lacks it or disagrees with
// it, and the reader refuses such a file before anything is written.
//
// Parsing is strict: exactly these fields, each once, no other text on the
// line (blanks between tokens allowed), strings valid UTF-8. It is apart from
// all I/O, so fuzzers and tests drive the code that runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "storage/db.h"

namespace ctl {

enum class LineKind { kHeader, kRecord, kTrailer };

// The first line, the closing line (with n records) and a record line, each
// with its "\n".
std::string HeaderLine();
std::string TrailerLine(uint64_t n);
void AppendRecordLine(std::string* out, const storage::Record& r);

// One line without its "\n". *r is filled for a record, *count for the
// closing line. The error says what is wrong, without the line's content
// (which may hold access values).
platform::Error ParseLine(std::string_view line, LineKind* kind, storage::Record* r, uint64_t* count);

// Standard base64 with padding, and its strict reading (false on any
// other text).
std::string Base64(std::string_view bytes);
bool Unbase64(std::string_view text, std::string* out);

bool ValidUTF8(std::string_view s);

}  // namespace ctl
