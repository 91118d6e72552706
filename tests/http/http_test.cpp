// The HTTP layer's text readings: request targets, forms, header names and
// content sniffing.
#include <gtest/gtest.h>

#include "http/form.h"
#include "http/http.h"
#include "http/target.h"

TEST(Target, Split) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a/b?x=1&y", true, "/a/b", "x=1&y"},
      {"/authorize/a%2Fb", true, "/authorize/a/b", ""},
      {"/a+b%20c", true, "/a+b c", ""},
      {"http://host:1/p?q", true, "/p", "q"},
      {"http://host", true, "", ""},
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"relative", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    EXPECT_EQ(http::SplitTarget(c.target, &path, &query), c.ok) << c.target;
    // After a refusal path and query are not compared, so callers can't rely on what they then
    // hold.
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(Form, Order) {
  // The part with a filename must never show up among the fields. The last value holds a line
  // break of its own: just the one before the delimiter belongs to the framing.
  const std::string mp =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nm1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n\r\nfile\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nline1\r\nline2\r\n--b--\r\n";
  // The wanted lists keep duplicates, and their order depends on the encoding: urlencoded body
  // fields come before the query's, multipart ones after it. The damaged body is cut at 60 bytes,
  // two bytes into the second part's header; the first part ends before that, yet its "m1" is
  // dropped too.
  struct Case {
    const char *method, *type;
    std::string body;
    const char* query;
    http::FormFields want;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", "a=1&b=2", "a=q", {{"a", "1"}, {"b", "2"}, {"a", "q"}}},
      {"POST", "application/x-www-form-urlencoded; charset=utf-8", "a=%41+b", "", {{"a", "A b"}}},
      {"GET", "application/x-www-form-urlencoded", "a=1", "a=q", {{"a", "q"}}},
      {"POST", "", "a=1", "", {}},
      {"POST", "text/plain", "a=1", "", {}},
      // malformed pairs are skipped, the rest read
      {"POST", "application/x-www-form-urlencoded", "a=%zz&b=2&c;d=3", "", {{"b", "2"}}},
      {"POST", "multipart/form-data; boundary=b", mp, "a=q", {{"a", "q"}, {"a", "m1"}, {"c", "line1\r\nline2"}}},
      {"POST", "multipart/form-data; boundary=\"b\"", mp, "", {{"a", "m1"}, {"c", "line1\r\nline2"}}},
      // a damaged multipart body gives none of its fields
      {"POST", "multipart/form-data; boundary=b", mp.substr(0, 60), "a=q", {{"a", "q"}}},
      {"POST", "multipart/form-data", mp, "", {}},
  };
  for (const auto& c : cases) {
    http::FormFields got;
    http::ReadForm(c.method, c.type, c.body, c.query, &got);
    EXPECT_EQ(got, c.want) << c.method << " " << c.type << " " << c.body;
  }
}

// The body is 15 bytes over 10 MiB. Its username pair stands at the very front, but nothing is
// taken from a body that is too long; the query is still read.
TEST(Form, OversizedUrlencodedBodyIsIgnored) {
  std::string body = "username=x&pad=" + std::string(10u << 20, 'a');
  http::FormFields got;
  http::ReadForm("POST", "application/x-www-form-urlencoded", body, "username=q", &got);
  EXPECT_EQ(got, (http::FormFields{{"username", "q"}}));
}

TEST(Header, CanonicalNames) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"content-type", "Content-Type"}, {"X-CONTENT-TYPE-OPTIONS", "X-Content-Type-Options"},
               {"__wildcard_value__", "__wildcard_value__"}, {"__WILDCARD_VALUE__", "__wildcard_value__"},
               {"bad name", "bad name"}, {"a--b", "A--B"}};
  for (const auto& c : cases) EXPECT_EQ(http::Header::CanonicalKey(c.in), c.out) << c.in;

  // Both spellings land under one lower-case key. Indexes count from 0 in the order added, Get
  // gives the first value, and Del removes every field of that name.
  http::Header h;
  h.Add("__Wildcard_Value__", "client");
  h.Add("__wildcard_value__", "router");
  EXPECT_EQ(h.CountExact("__wildcard_value__"), 2u);
  EXPECT_EQ(h.ValueExact("__wildcard_value__", 1), "router");
  EXPECT_EQ(h.Get("__WILDCARD_VALUE__"), "client");
  h.Del("__wildcard_value__");
  EXPECT_EQ(h.size(), 0u);

  // A field set from its own value: the value lies in the buffer that the
  // table reuses for the new field.
  const std::string longValue(40, 'v');
  h.Add("A", longValue);
  h.Add("B", "x");
  h.Set("A", h.Get("A"));
  EXPECT_EQ(h.Get("A"), longValue);
  EXPECT_EQ(h.Get("B"), "x");
}

// A tag counts only when its name ends there, so "<htmlx" is plain text. The long binary cases put
// their byte at offset 23 (the end of the third 8-byte word), at 31 (the end of the fourth) and at
// 30 of 31 bytes, in the tail. The last literal is split after \x1b because a hex escape would
// take in the digits that follow.
TEST(Sniff, ContentTypes) {
  struct Case {
    std::string data;
    const char* type;
  } cases[] = {
      {"\n      <html>\n", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"2b1d1f0e-4b2d-4a55-9d2c-1f2e3d4c5b6a", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {std::string("a\x00b", 3), "application/octet-stream"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a", "image/gif"},
      // Past the first eight bytes: a binary byte in any word or in the
      // tail, and control bytes that are text (tab, new line, form feed,
      // return, escape).
      {"abcdefghijklmnopqrstuvw\x01xyz0123456789", "application/octet-stream"},
      {"abcdefghijklmnopqrstuvwxyz01234\x1f", "application/octet-stream"},
      {"abcdefghijklmnopqrstuvwxyz0123\x0b", "application/octet-stream"},
      {"abcdefgh\tijklmno\npqrstu\x0cvwxyz\r012345\x1b" "6789", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.type) << c.data;
}
