// Content-type derivation from the first bytes of a body, after the WHATWG
// MIME sniffing algorithm as standard servers apply it to responses that set
// no Content-Type.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/http.h"
#include "platform/text.h"

namespace http {

namespace {
using sv = std::string_view;

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: after leading whitespace, the tag (ASCII letters
// compared case-insensitively) and then a blank or ">".
bool htmlSig(sv data, sv tag) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator read at the end, so a bare "<P" of two bytes fails. A body of
  // nothing but whitespace is empty by now and fails here too.
  if (data.size() < tag.size() + 1) return false;
  // Only positions where the tag holds an upper-case letter are folded: 'h' (0x68) & 0xDF gives
  // 'H' (0x48), while '<', '!' and '1' must match exactly. Tags passed in must therefore be in
  // upper case.
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char d = static_cast<unsigned char>(data[k]);
    unsigned char t = static_cast<unsigned char>(tag[k]);
    if (t >= 'A' && t <= 'Z') d &= 0xDF;  // fold letters to upper case
    if (d != t) return false;
  }
  // This byte keeps a short tag from claiming a longer one: for "<br>", "<B" finds 'r' here and
  // fails, while "<BR" finds '>' and matches. So the order of the tag table does not matter.
  return isTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// substr clamps to the data's length, so data shorter than p compares unequal instead of being
// read past its end.
bool prefix(sv data, sv p) { return data.substr(0, p.size()) == p; }

// Bytes "masked" with mask must equal pattern (both of the same length).
bool masked(sv data, sv pattern, sv mask, bool skipWS = false) {
  if (skipWS) {
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

// Tab, LF, FF, CR and ESC (0x1B) are left out, and so is everything from 0x20 up, so the bytes of
// UTF-8 text beyond ASCII count as text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool mp4Sig(sv data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = platform::LoadU32BE(data.data());
  if (data.size() < boxSize || boxSize % 4 != 0 || boxSize < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Whether some signature could match data: every signature but the HTML and
// XML ones (which may follow whitespace), the MP4 box and the font with
// "LP" at 34 begins with one of a few bytes. Most bodies (text, UUIDs) begin
// with none of them and go straight to the text/binary test.
bool maySignature(sv data) {
  static const auto first = [] {
    struct T {
      bool v[256] = {};
    } t;
    // A signature added to DetectContentType needs its first byte here, unless one of the other
    // tests in this function lets it through; otherwise bodies that carry it skip the signature
    // tests.
    static constexpr unsigned char kFirst[] = {'%', 0xFE, 0xFF, 0xEF, 0x00, 'B', 'G', 'R', 0x89, 'F',
                                               'I', 'O',  'M',  0x1A, 't',  'w', 0x1F, 'P'};
    for (unsigned char c : kFirst) t.v[c] = true;
    return t;
  }();
  // An empty body has no data[0] to look up. False sends it to isText, which finds no binary byte,
  // and it becomes text/plain.
  if (data.empty()) return false;
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  if (i < data.size() && data[i] == '<') return true;
  if (first.v[static_cast<unsigned char>(data[0])]) return true;
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp") return true;
  return data.size() >= 36 && data.substr(34, 2) == "LP";
}

bool isText(sv data) {
  static const auto binary = [] {
    struct T {
      bool v[256] = {};
    } t;
    for (int c = 0; c < 256; ++c) t.v[c] = isBinaryByte(static_cast<unsigned char>(c));
    return t;
  }();
  // Every binary byte is below 0x20: eight bytes with none below it (most
  // of a text) are passed in one test, and only a word with such a byte is
  // looked at byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    if (((w - kOnes * 0x20) & ~w & kHighs) == 0) continue;  // (exact: some byte is below 0x20)
    for (size_t k = i; k < i + 8; ++k)
      if (binary.v[static_cast<unsigned char>(data[k])]) return false;
  }
  for (; i < data.size(); ++i)
    if (binary.v[static_cast<unsigned char>(data[i])]) return false;
  return true;
}
}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  if (!maySignature(data)) return isText(data) ? "text/plain; charset=utf-8" : "application/octet-stream";
  static constexpr std::array<sv, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};
  for (sv tag : kHtmlTags)
    if (htmlSig(data, tag)) return "text/html; charset=utf-8";
  if (masked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks decide before any look for binary bytes; the zero bytes of ASCII text in
  // UTF-16 would otherwise make it application/octet-stream.
  if (prefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (prefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (prefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit lengths matter: built from the bare literal, the view would end at the first zero
  // byte, be empty, and match every body.
  if (prefix(data, sv("\x00\x00\x01\x00", 4)) || prefix(data, sv("\x00\x00\x02\x00", 4))) return "image/x-icon";
  if (prefix(data, "BM")) return "image/bmp";
  if (prefix(data, "GIF87a") || prefix(data, "GIF89a")) return "image/gif";
  if (masked(data, sv("RIFF\x00\x00\x00\x00WEBPVP", 14), sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14)))
    return "image/webp";
  if (prefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (prefix(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // The literal is split because 'A' is a hexadecimal digit and would be taken into the \x00
  // escape. The four masked-out bytes hold the chunk's size, which varies.
  if (masked(data, sv("FORM\x00\x00\x00\x00" "AIFF", 12), sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)))
    return "audio/aiff";
  if (prefix(data, "ID3")) return "audio/mpeg";
  if (prefix(data, sv("OggS\x00", 5))) return "application/ogg";
  if (prefix(data, "MThd\x00\x00\x00\x06")) return "audio/midi";
  if (masked(data, sv("RIFF\x00\x00\x00\x00" "AVI ", 12), sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)))
    return "video/avi";
  if (masked(data, sv("RIFF\x00\x00\x00\x00WAVE", 12), sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)))
    return "audio/wave";
  if (mp4Sig(data)) return "video/mp4";
  if (prefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (masked(data, sv("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP", 36),
             sv("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF", 36)))
    return "application/vnd.ms-fontobject";
  if (prefix(data, sv("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (prefix(data, "OTTO")) return "font/otf";
  if (prefix(data, "ttcf")) return "font/collection";
  if (prefix(data, "wOFF")) return "font/woff";
  if (prefix(data, "wOF2")) return "font/woff2";
  if (prefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (prefix(data, "PK\x03\x04")) return "application/zip";
  if (prefix(data, sv("Rar!\x1A\x07\x00", 7)) || prefix(data, sv("Rar!\x1A\x07\x01\x00", 8)))
    return "application/x-rar-compressed";
  if (prefix(data, sv("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Reached when the first bytes let the data through but no signature matched, as with "Bonjour":
  // 'B' passes maySignature, "BM" does not match, and the text test decides after all.
  for (unsigned char c : data)
    if (isBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace http
