/*
 * Names a body's media type by comparing its first bytes with two constant tables of signatures,
 * with a coded mp4 test between them. DetectContentType cuts the input, counts the leading white
 * space once and passes that count to Matches with each table entry; the first entry that fits
 * decides. When none does, a scan for binary bytes chooses between plain text and octet-stream. No
 * state is kept between calls, and nothing is allocated.
 */
#include "http/sniff.h"

#include <cstddef>
#include <cstdint>

namespace tarnwick::http {

namespace {

constexpr std::size_t kSniffLen = 512;

// Form feed counts, vertical tab (0x0B) does not: it ends the leading run, and IsText then takes
// it for binary.
bool IsWhiteSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A signature of one of three kinds, tried in table order; the first match wins.
enum class Kind { kHtml, kMasked, kExact };

// The views point at string literals, so a `type` handed out by DetectContentType stays valid for
// the life of the program.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only, same length as pattern
  bool skipWhiteSpace;    // kMasked only
  std::string_view type;
};

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// The tag must be written in capitals: Matches folds case only where the pattern has A to Z, so a
// small letter here would match only itself.
constexpr Signature Html(std::string_view tag) { return {Kind::kHtml, tag, {}, false, kHtmlType}; }
// A pattern holding zero bytes must come as a sized view (the sv suffix); one built from a plain
// char pointer would end at the first zero.
constexpr Signature Exact(std::string_view pattern, std::string_view type) {
  return {Kind::kExact, pattern, {}, false, type};
}
// The mask comes before the pattern here, the reverse of the fields' order. Swapping the two still
// compiles but compares the wrong bytes.
constexpr Signature Masked(std::string_view mask, std::string_view pattern, std::string_view type,
                           bool skipWhiteSpace = false) {
  return {Kind::kMasked, pattern, mask, skipWhiteSpace, type};
}

using namespace std::string_view_literals;

// The order matters: it is the order of the WHATWG MIME Sniffing Standard's tables (the
// unknown-type rules of section 7.1 first, then the patterns of section 6).
constexpr Signature kSignatures[] = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-"sv, "application/pdf"),
    Exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM"sv, "image/bmp"),
    Exact("GIF87a"sv, "image/gif"),
    Exact("GIF89a"sv, "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video (mp4 is matched in code right after these, see below).
    Masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
};

// After the mp4 test.
constexpr Signature kLateSignatures[] = {
    Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts: 34 bytes of anything, then "LP".
    Masked(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                            "\xFF\xFF",
                            36),
           std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                            "LP",
                            36),
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO"sv, "font/otf"),
    Exact("ttcf"sv, "font/collection"),
    Exact("wOFF"sv, "font/woff"),
    Exact("wOF2"sv, "font/woff2"),
    // Archives. RAR follows RAR Labs' own signatures.
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    Exact("PK\x03\x04"sv, "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00"
          "asm"sv,
          "application/wasm"),
};

// `firstNonWS` must not exceed data.size(), as remove_prefix requires. Exact signatures ignore it
// and compare from byte 0, so a space before "%PDF-" means no match.
bool Matches(const Signature& sig, std::string_view data, std::size_t firstNonWS) {
  switch (sig.kind) {
    case Kind::kExact:
      return data.starts_with(sig.pattern);
    case Kind::kMasked: {
      if (sig.skipWhiteSpace) data.remove_prefix(firstNonWS);
      // Masked-out bytes must still be present: the three bytes EF BB BF alone do not fill their
      // four-byte pattern and are left to IsText, which calls them plain text.
      if (data.size() < sig.pattern.size()) return false;
      for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        // Only the data is masked, so a pattern byte must be zero wherever its mask byte is. For
        // "RIFF" followed by "WEBPVP", bytes 4 to 7 become zero and equal the pattern whatever
        // they held.
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pattern[i])) {
          return false;
        }
      }
      return true;
    }
    case Kind::kHtml: {
      data.remove_prefix(firstNonWS);
      // The tag needs one more byte that ends it.
      if (data.size() < sig.pattern.size() + 1) return false;
      for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        unsigned char want = static_cast<unsigned char>(sig.pattern[i]);
        unsigned char got = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Elsewhere the byte must match
        // exactly: the same step would turn the '1' of "<H1" (0x31) into 0x11.
        if (want >= 'A' && want <= 'Z') got &= 0xDF;
        if (want != got) return false;
      }
      // This byte keeps "<B" from claiming "<BODY>" or "<BR>", where it is 'O' or 'R'; those go on
      // to their own entries.
      const char end = data[sig.pattern.size()];
      return end == ' ' || end == '>';
    }
  }
  return false;
}

// Needs at least four bytes. The first is the most significant, so 00 00 00 18 gives 24.
std::uint32_t BigEndian32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[3])};
}

// An ISO base media file: a leading "ftyp" box whose brands include one starting "mp4".
bool IsMp4(std::string_view data) {
  // Twelve bytes cover the box size, the "ftyp" type and the major brand, so the reads at 0 and 4
  // below stay inside the data.
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = BigEndian32(data);
  // The box must end within the bytes looked at, so one longer than 512 never matches. Together
  // with the multiple of 4 this means each brand read in the loop has its full four bytes.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its brands at 8, 16 and 20. A size of 8 or less, zero included, skips
  // the loop and gives false.
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a byte that never occurs in text shows up after the leading white space.
bool IsText(std::string_view data) {
  // The loop variable is unsigned on purpose: as a negative char, a byte of 0x80 or more would
  // pass the `<= 0x08` test and make UTF-8 text binary.
  for (unsigned char b : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below
    // 0x20 that text may hold.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // The cut comes before the white space is counted, so 512 leading blanks make a body plain text
  // whatever follows them.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  for (const Signature& sig : kSignatures) {
    if (Matches(sig, data, firstNonWS)) return sig.type;
  }
  if (IsMp4(data)) return "video/mp4";
  for (const Signature& sig : kLateSignatures) {
    if (Matches(sig, data, firstNonWS)) return sig.type;
  }
  // An empty or all-blank body leaves an empty view here, which counts as text.
  if (IsText(data.substr(firstNonWS))) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tarnwick::http
