/*
 * Feeds short byte strings to DetectContentType and compares the returned media type, charset
 * included, with the exact text expected. The inputs form one table walked by a single loop, and
 * no state passes from row to row.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

using namespace std::string_literals;

// Neighbouring rows pin the edges of a rule: "<b " and "<p>" count as HTML, while "<htmlx>" and a
// bare "<html" that ends the data stay plain text.
TEST(Sniff, DetectContentTypeTable) {
  // The NUL is byte 513, so this text is plain only if detection stops after 512 bytes; a NUL
  // within them makes the data binary, as the "nul first" row shows.
  const std::string longText = std::string(512, 'a') + '\x00';
  // The first four bytes give the length of the whole box, 0x18 = 24 = 4 + 8 + 4 + 8. The literal
  // is split because \x18 followed by "f" would be read as one longer hex escape.
  const std::string mp4 =
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00"
      "mp42isom"s;
  struct Case {
    std::string_view name;
    // A row that contains a NUL needs the s suffix, since a plain literal would end at the first
    // one.
    std::string data;
    std::string_view want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03", "application/octet-stream"},
      {"nul first", "\x00hello"s, "application/octet-stream"},
      {"vertical tab is binary", "\x0bhello", "application/octet-stream"},
      {"escape is text", "colour \x1b[1m", "text/plain; charset=utf-8"},
      {"plain line", "Filesystem Size Used\n", "text/plain; charset=utf-8"},
      {"json is text", "{\"error\":\"x\"}", "text/plain; charset=utf-8"},
      {"only the first 512 bytes count", longText, "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"mixed case html", "<HtMl><bOdY>blah</body></html>", "text/html; charset=utf-8"},
      {"leading white space", " \t\n\x0c\r<html>", "text/html; charset=utf-8"},
      {"tag then space", "<b class=x>", "text/html; charset=utf-8"},
      {"p tag", "<p>", "text/html; charset=utf-8"},
      {"comment", "<!-- c -->", "text/html; charset=utf-8"},
      {"tag needs terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"tag at the very end", "<html", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"short utf-16 bom", "\xfe\xff", "text/plain; charset=utf-8"},
      {"gif87", "GIF87a", "image/gif"},
      {"gif89", "GIF89a...", "image/gif"},
      {"png", "\x89PNG\x0d\x0a\x1a\x0a", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"bmp", "BM....", "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"ico", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", mp4, "video/mp4"},
      {"webm", "\x1a\x45\xdf\xa3", "video/webm"},
      {"woff2", "wOF2", "font/woff2"},
      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01"s,
       "application/wasm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::http
