#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 validation shared by the writer and the reader (internal to src/json).
namespace tarnwick::json::utf8 {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when text[i] does not start
// one. Follows the well-formed UTF-8 byte sequences of the Unicode Standard (section 3.9,
// table 3-7), which rejects overlong forms, surrogates and code points above U+10FFFF. A
// byte that starts no valid sequence is replaced on its own: section 3.9 allows that and
// recommends one U+FFFD per maximal subpart instead; each bad byte gets its own so that
// the text answers of existing callers stay byte for byte as they are.
inline std::size_t ValidSequenceLength(std::string_view text, std::size_t i) {
  const std::size_t left = text.size() - i;
  const auto byte = [&](std::size_t k) -> unsigned {
    return static_cast<unsigned char>(text[i + k]);
  };
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return k < left && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 < 0xc2) return 0;
  if (b0 < 0xe0) return cont(1) ? 2 : 0;
  if (b0 < 0xf0) {
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned hi = b0 == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 < 0xf5) {
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Appends `text` to `out` with each byte that starts no valid sequence replaced by U+FFFD.
inline void AppendValid(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidSequenceLength(text, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    out.append("\xef\xbf\xbd");
    plain = ++i;
  }
  out.append(text.data() + plain, i - plain);
}

}  // namespace tarnwick::json::utf8
