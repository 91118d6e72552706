/*
 * Turns records into single-line JSON objects and back, whatever bytes they hold. On the way out
 * AppendRecordLine has appendField test each value: valid UTF-8 becomes a JSON string, other bytes
 * become base64 under the name with "64" added. On the way in ParseLine steps a Reader over the
 * line, undoes either form, and tells from the fields it met which of three kinds of line it has.
 * Nothing is kept from one line to the next, so the order of lines and the record count are for
 * the caller to check.
 */
#include "ctl/jsonl.h"

#include <charconv>

namespace ctl {

namespace {

// A digit's value is its index here; the ranges in Unbase64 must agree with this order.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

void appendField(std::string* out, const char* name, std::string_view bytes, bool first) {
  if (!first) out->push_back(',');
  out->push_back('"');
  out->append(name);
  // The name's opening quote is already out, so each branch closes it. The single byte 0xff under
  // "value" gives "value64":"/w==", while empty bytes are valid UTF-8 and give an empty string.
  if (ValidUTF8(bytes)) {
    out->append("\":");
    appendJSONString(out, bytes);
  } else {
    out->append("64\":\"");
    out->append(Base64(bytes));
    out->push_back('"');
  }
}

// cp must be at most 0x10ffff and no surrogate; Reader::string sees to that. U+20AC takes three
// bytes: 0xe2, 0x82, 0xac.
void appendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A reader of the one flat object a line holds.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // '\r' counts as a blank, so lines ending in CRLF parse too.
  void blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r')) ++p_;
  }
  bool eat(char c) {
    blanks();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool atEnd() {
    blanks();
    return p_ == s_.size();
  }
  bool peek(char c) {
    blanks();
    return p_ < s_.size() && s_[p_] == c;
  }

  // A JSON string into *out; the error says why not.
  platform::Error string(std::string* out) {
    out->clear();
    if (!eat('"')) return platform::Error::New("a string is expected");
    // start marks the first byte not yet copied, so a run without escapes is copied in one piece.
    size_t start = p_;
    for (;;) {
      if (p_ >= s_.size()) return platform::Error::New("a string is not closed");
      char c = s_[p_];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return platform::Error::New("a control byte in a string");
      if (c != '\\') {
        ++p_;
        continue;
      }
      // Copy what came before the escape, then the escape's bytes.
      out->append(s_.substr(start, p_ - start));
      if (++p_ >= s_.size()) return platform::Error::New("a string is not closed");
      char e = s_[p_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return platform::Error::New("a bad \\u escape");
          if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t lo = 0;
            if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') return platform::Error::New("a lone surrogate");
            p_ += 2;
            if (!hex4(&lo) || lo < 0xdc00 || lo >= 0xe000) return platform::Error::New("a lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return platform::Error::New("a lone surrogate");
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return platform::Error::New("a bad escape in a string");
      }
      start = p_;
    }
    out->append(s_.substr(start, p_ - start));
    ++p_;  // the closing quote
    // Raw bytes were copied unchecked above, so the finished text is tested as a whole.
    if (!ValidUTF8(*out)) return platform::Error::New("a string that is not valid UTF-8");
    return {};
  }

  // true, false or a non-negative integer.
  platform::Error scalar(std::string* word) {
    // Takes a run of lower-case letters and digits and leaves its meaning to ParseLine. A sign or
    // a quote gives an empty word and so an error; of 1.5 just the 1 is taken, and the '.' then
    // fails as a missing ',' or '}'.
    blanks();
    size_t start = p_;
    while (p_ < s_.size() && ((s_[p_] >= 'a' && s_[p_] <= 'z') || (s_[p_] >= '0' && s_[p_] <= '9'))) ++p_;
    *word = std::string(s_.substr(start, p_ - start));
    if (word->empty()) return platform::Error::New("a value is expected");
    return {};
  }

 private:
  bool hex4(uint32_t* v) {
    if (p_ + 4 > s_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
};

platform::Error bad(const std::string& why) { return platform::Error::New("not an export line: " + why); }

}  // namespace

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte sets n, the number of bytes to follow, and gives the top bits of cp. A stray
    // continuation byte (0x80 to 0xbf) or a byte from 0xf8 up fits no case and is refused.
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each following byte adds six bits: for 0xe2 0x82 0xac, cp goes 0x2, 0x82, 0x20ac.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp < 0xe000))
      return false;
    i += n + 1;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes are left, filled up with zero bits: "Ma" gives "TWE=", and a single byte
  // gives two digits and two '='.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Unbase64(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      d[k] = digit(c);
      if (d[k] < 0) return false;
    }
    uint32_t v = (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
    out->push_back(static_cast<char>(v >> 16));
    // Each '=' takes away one output byte. "TWE=" gives v = 0x4d6100, so two bytes and a zero
    // rest; "TWF=" gives 0x4d6140 and is refused below for its 0x40.
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(v & 0xff));
    // The bits that padding leaves over must be zero (one text per value).
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return false;
  }
  return true;
}

// ParseLine compares format and version with exactly these values, so the two must change
// together.
std::string HeaderLine() { return "{\"format\":\"tarnwick-export\",\"version\":1}\n"; }

std::string TrailerLine(uint64_t n) { return "{\"end\":true,\"records\":" + std::to_string(n) + "}\n"; }

void AppendRecordLine(std::string* out, const storage::Record& r) {
  out->push_back('{');
  appendField(out, "ns", r.ns, true);
  appendField(out, "key", r.key, false);
  appendField(out, "value", r.value, false);
  out->append("}\n");
}

// Fields may come in any order. *kind and *count are set just on success, *count just for a
// closing line; *r is filled while reading, so after an error it may hold parts of a bad record.
platform::Error ParseLine(std::string_view line, LineKind* kind, storage::Record* r, uint64_t* count) {
  Reader in(line);
  if (!in.eat('{')) return bad("it does not begin with '{'");
  // Which fields were seen: ns, key, value (plain or base64), format,
  // version, end, records.
  bool seen[7] = {};
  std::string format, version, end, records, name, text;
  bool empty = in.peek('}');
  while (!empty) {
    if (platform::Error err = in.string(&name)) return bad("field name: " + err.message());
    if (!in.eat(':')) return bad("':' expected after \"" + name.substr(0, 20) + "\"");
    static constexpr std::string_view kBytes[3] = {"ns", "key", "value"};
    int field = -1;
    bool b64 = false;
    for (int i = 0; i < 3; ++i) {
      if (name == kBytes[i]) field = i;
      // "ns" and "ns64" share a slot in seen, so a line with both is refused as giving the field
      // twice.
      if (name.size() == kBytes[i].size() + 2 && name.starts_with(kBytes[i]) && name.ends_with("64")) {
        field = i;
        b64 = true;
      }
    }
    if (field >= 0) {
      if (seen[field]) return bad("field " + std::string(kBytes[field]) + " given twice");
      seen[field] = true;
      if (platform::Error err = in.string(&text)) return bad("field " + name + ": " + err.message());
      std::string* dest = field == 0 ? &r->ns : field == 1 ? &r->key : &r->value;
      if (b64) {
        if (!Unbase64(text, dest)) return bad("field " + name + " is not base64");
      } else {
        *dest = std::move(text);
      }
    } else if (name == "format" || name == "version" || name == "end" || name == "records") {
      int i = name == "format" ? 3 : name == "version" ? 4 : name == "end" ? 5 : 6;
      if (seen[i]) return bad("field " + name + " given twice");
      seen[i] = true;
      std::string& v = i == 3 ? format : i == 4 ? version : i == 5 ? end : records;
      // format is a quoted string; the other three are bare words, so "version":"1" is refused.
      if (platform::Error err = i == 3 ? in.string(&v) : in.scalar(&v)) return bad("field " + name + ": " + err.message());
    } else {
      return bad("unknown field \"" + name.substr(0, 20) + "\"");
    }
    // After a comma the loop wants another name, so a comma right before '}' fails. The brace
    // itself is left for the eat below, which serves the empty object too.
    if (in.eat(',')) continue;
    if (in.peek('}')) break;
    return bad("',' or '}' expected");
  }
  if (!in.eat('}')) return bad("'}' expected");
  if (!in.atEnd()) return bad("text after the closing '}'");

  const bool isRecord = seen[0] || seen[1] || seen[2];
  const bool isHeader = seen[3] || seen[4];
  const bool isTrailer = seen[5] || seen[6];
  // The bools add up as 0 or 1 each, so an empty object fails, and so does a line with fields of
  // two kinds.
  if (isRecord + isHeader + isTrailer != 1) return bad("not a record, a first or a closing line");
  if (isRecord) {
    if (!seen[0] || !seen[1] || !seen[2]) return bad("a record line needs ns, key and value");
    *kind = LineKind::kRecord;
    return {};
  }
  if (isHeader) {
    if (!seen[3] || !seen[4]) return bad("the first line needs format and version");
    if (format != "tarnwick-export") return bad("format is not tarnwick-export");
    if (version != "1") return bad("version " + version.substr(0, 20) + " is not known (only 1)");
    *kind = LineKind::kHeader;
    return {};
  }
  if (!seen[5] || !seen[6] || end != "true") return bad("the closing line needs end true and records");
  uint64_t n = 0;
  // from_chars stops at the first non-digit and reports overflow, so ptr must reach the end: "12a"
  // fails, as does 18446744073709551616. "0" passes but "07" does not, leaving one spelling per
  // count. The scalar call has made sure that records is not empty.
  auto res = std::from_chars(records.data(), records.data() + records.size(), n);
  if (res.ec != std::errc() || res.ptr != records.data() + records.size() || (records.size() > 1 && records[0] == '0'))
    return bad("records is not a count");
  *count = n;
  *kind = LineKind::kTrailer;
  return {};
}

}  // namespace ctl
