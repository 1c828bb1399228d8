/*
 * Table-driven tests for the two content type lookups, by file name and by leading bytes. Each row
 * pairs an input with the exact type string expected, and a trace names the row when it fails.
 * Both functions are pure, so the rows do not depend on one another and can be added in any order.
 */
#include "pkg/web/content_type.h"

#include <string>

#include <gtest/gtest.h>

namespace web {
namespace {

using namespace std::string_literals;

// The rows ending in an empty type cover the ways to have no known extension: no dot at all, an
// unknown last part, a dot that belongs to a folder, and a dot with nothing after it.
TEST(TypeByExtensionTest, KnowsTheClientsFileTypes) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"old.htm", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"vs/loader.mjs", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"f.woff", "font/woff"},
      {"fonts/f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},
      {"LICENSE.txt", "text/plain; charset=utf-8"},
      {"m.wasm", "application/wasm"},
      {"UPPER.HTML", "text/html; charset=utf-8"},
      {"Mixed.Js", "text/javascript; charset=utf-8"},
      {"README", ""},
      {"archive.tar.unknown", ""},
      {"dir.js/README", ""},
      {"trailing.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.want);
  }
}

// The two "ftyp" rows differ in their brands. Both boxes are 0x18 = 24 bytes long, but the second
// lists no brand starting "mp4", so it falls through to the control byte scan, where its zeros
// make it binary.
TEST(DetectContentTypeTest, MatchesGoSniffing) {
  // Rows with a NUL byte inside use the s suffix; a plain literal turned into std::string would
  // stop at the first NUL and test shorter data.
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"h\xc3\xa9llo w\xc3\xb6rld", "text/plain; charset=utf-8"},
      {"\t\n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by a space or ">"
      {"<html", "text/plain; charset=utf-8"},  // no byte after the tag name
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF"
       "ab",
       "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "ab",
       "text/plain; charset=utf-16le"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"BM", "image/bmp"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp41"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isomavc1"s,
       "application/octet-stream"},
      {"OggS\0\2"s, "application/ogg"},
      {"FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"RIFF\0\0\0\0AVI "s, "video/avi"},
      {"RIFF\0\0\0\0WAVE"s, "audio/wave"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"wOFF\0\1\0\0"s, "font/woff"},
      {"\0\1\0\0\0\x10"s, "font/ttf"},
      {"OTTO\0\x0a"s, "font/otf"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"text then \x01 a control byte", "application/octet-stream"},
      {"\0\0\0\0"s, "application/octet-stream"},
      {"ESC \x1b[0m counts as text", "text/plain; charset=utf-8"},
      {"form feed \x0c and CR \r are text", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {std::string(511, 'a') + "\x01", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes unprintable bytes, so the trace stays readable for binary rows.
    SCOPED_TRACE(testing::PrintToString(c.data));
    // The last two rows fix the cut-off: after 512 letters the 0x01 is byte 513 and is ignored,
    // after 511 it is byte 512 and makes the data binary.
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace web
