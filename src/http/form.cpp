// Form reading, as standard HTTP servers do it: the URL-encoded body's
// fields (POST, PUT and PATCH only, body up to 10 MiB), then the URL query's,
// then a multipart/form-data body's non-file fields (up to 32 MiB held).
// Malformed pieces are skipped; nothing here reports an error.
#include <string>

#include "http/form.h"
#include "http/http.h"
#include "http/text.h"
#include "platform/scratch.h"
#include "platform/text.h"

namespace http {

namespace {
constexpr size_t kMaxUrlencodedBody = 10u << 20;
constexpr size_t kMaxMultipartHeld = 32u << 20;

// Parses "type/subtype; a=b; c="d"" into the lowered media type and the
// parameters (names lowered). False when the text is malformed.
bool parseMediaType(std::string_view v, std::string* type, std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = v.find(';');
  std::string_view t = trimBlanks(v.substr(0, semi));
  if (t.empty()) return false;
  type->clear();
  for (char c : t) type->push_back(lowerASCII(c));
  params->clear();
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    v = trimBlanks(v);
    if (v.empty()) break;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name;
    for (char c : trimBlanks(v.substr(0, eq))) name.push_back(lowerASCII(c));
    v.remove_prefix(eq + 1);
    v = trimBlanks(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
          value.push_back(v[++i]);
        } else if (v[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(v[i]);
        }
      }
      if (!closed) return false;
      v.remove_prefix(i);
      semi = v.find(';');
      if (!trimBlanks(v.substr(0, semi)).empty()) return false;
    } else {
      semi = v.find(';');
      value = std::string(trimBlanks(v.substr(0, semi)));
    }
    if (name.empty()) return false;
    params->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

std::string_view param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// Reads a multipart/form-data body. Gives false (and no fields) on any
// malformation or when the held values pass the limit.
bool parseMultipart(std::string_view body, std::string_view boundary, FormFields* out) {
  if (boundary.empty() || boundary.size() > 70) return false;
  std::string dash = "--";
  dash.append(boundary);
  // The body starts with the first delimiter line (a preamble may precede it).
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = 0;
  } else {
    std::string first = "\n" + dash;
    size_t f = body.find(first);
    if (f == std::string_view::npos) return false;
    pos = f + 1;
  }
  FormFields fields;
  size_t held = 0;
  for (;;) {
    // pos is at a delimiter "--boundary".
    pos += dash.size();
    if (body.substr(pos, 2) == "--") break;  // the close delimiter
    // Rest of the delimiter line: optional blanks, then CRLF or LF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (body.substr(pos, 1) == "\n")
      pos += 1;
    else
      return false;
    // Part headers, up to an empty line.
    std::string name;
    bool hasName = false, isFile = false;
    for (;;) {
      size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return false;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      if (!iequals(trimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string disp;
      std::vector<std::pair<std::string, std::string>> ps;
      if (!parseMediaType(line.substr(colon + 1), &disp, &ps)) continue;
      if (disp != "form-data") continue;
      for (const auto& [k, v] : ps) {
        if (k == "name") {
          name = v;
          hasName = true;
        } else if (k == "filename") {
          isFile = true;
        }
      }
    }
    // The content runs to the next "\r\n--boundary" (or "\n--boundary").
    std::string next = "\n" + dash;
    size_t end = body.find(next, pos);
    if (end == std::string_view::npos) return false;
    size_t contentEnd = end;
    if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
    if (hasName && !name.empty() && !isFile) {
      held += contentEnd - pos;
      if (held > kMaxMultipartHeld) return false;
      fields.emplace_back(std::move(name), std::string(body.substr(pos, contentEnd - pos)));
    }
    pos = end + 1;
  }
  for (auto& f : fields) out->push_back(std::move(f));
  return true;
}
}  // namespace

bool QueryUnescape(std::string_view s, std::string* out) { return platform::PercentDecode(s, true, out); }

void ParseQuery(std::string_view q, FormFields* out) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &value)) continue;
    out->emplace_back(std::move(key), std::move(value));
  }
}

namespace {
// The media type and parameters of a Content-Type, in buffers of the
// thread's own so that the usual form allocates nothing for them; buffers
// that a long header made large are given back after use.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  bool typed = false;
};
MediaType& mediaType(std::string_view contentType) {
  thread_local MediaType m;
  m.typed = parseMediaType(contentType.empty() ? "application/octet-stream" : contentType, &m.type, &m.params);
  return m;
}
void trimMediaType(MediaType& m) {
  size_t held = m.type.capacity() + m.params.capacity() * sizeof(m.params[0]);
  for (const auto& [k, v] : m.params) held += k.capacity() + v.capacity();
  if (held > platform::kScratchKeepBytes) m = MediaType{};
}
bool urlencodedMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }
}  // namespace

size_t FormBodyLimit(std::string_view method, std::string_view contentType) {
  MediaType& m = mediaType(contentType);
  size_t limit = 0;
  if (m.typed && m.type == "application/x-www-form-urlencoded" && urlencodedMethod(method))
    limit = kMaxUrlencodedBody + 1;
  else if (m.typed && m.type == "multipart/form-data")
    limit = kMaxMultipartHeld;
  trimMediaType(m);
  return limit;
}

void ReadForm(std::string_view method, std::string_view contentType, std::string_view body, std::string_view rawQuery,
              FormFields* out) {
  out->clear();
  MediaType& m = mediaType(contentType);
  const std::string& type = m.type;
  const bool typed = m.typed;
  if (typed && type == "application/x-www-form-urlencoded" && urlencodedMethod(method) &&
      body.size() <= kMaxUrlencodedBody) {
    ParseQuery(body, out);
  }
  ParseQuery(rawQuery, out);
  if (typed && type == "multipart/form-data") parseMultipart(body, param(m.params, "boundary"), out);
  trimMediaType(m);
}

std::string Request::FormValue(std::string_view name) {
  if (!formParsed_) {
    ReadForm(method, header.Get("Content-Type"), body, rawQuery, &form_);
    formParsed_ = true;
  }
  for (const auto& [k, v] : form_)
    if (k == name) return v;
  return std::string();
}

void Request::Reset() {
  method.clear();
  target.clear();
  path.clear();
  rawQuery.clear();
  header.Reset();
  body.clear();
  formParsed_ = false;
  form_.clear();
  wildcards.clear();
  route = -1;
  for (std::string& t : texts) t.clear();
}

size_t Request::HeldBytes() const {
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; };
  size_t n = heap(method) + heap(target) + heap(path) + heap(rawQuery) + heap(body) + heap(remoteAddr) +
             header.HeldBytes() + form_.capacity() * sizeof(form_[0]);
  for (const auto& [k, v] : form_) n += heap(k) + heap(v);
  n += wildcards.capacity() * sizeof(wildcards[0]);
  for (const std::string& v : wildcards) n += heap(v);
  for (const std::string& t : texts) n += heap(t);
  return n;
}

}  // namespace http
