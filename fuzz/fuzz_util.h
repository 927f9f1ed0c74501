#pragma once

// Small helpers shared by the fuzz targets. Each target is one program; nothing here keeps
// state between inputs.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarnwick::fuzz {

// Stops the run with a message when a property does not hold; libFuzzer keeps the input.
inline void Check(bool ok, const char* target, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// Reads a chunking recipe from the front of `input`: byte 0 gives the number n (0 to 15)
// of size bytes that follow; a size byte b means b bytes, or (b & 0x7F) KiB when its top
// bit is set. Removes the recipe from `input`. Never returns a cycle of empty chunks only.
inline std::vector<std::size_t> TakeChunkSizes(std::string_view& input) {
  std::vector<std::size_t> sizes;
  if (input.empty()) return sizes;
  std::size_t count = static_cast<unsigned char>(input[0]) & 15;
  if (count > input.size() - 1) count = input.size() - 1;
  bool allEmpty = count > 0;
  for (std::size_t i = 1; i <= count; ++i) {
    auto b = static_cast<unsigned char>(input[i]);
    sizes.push_back(b & 0x80 ? std::size_t{b & 0x7Fu} * 1024 : b);
    allEmpty = allEmpty && sizes.back() == 0;
  }
  if (allEmpty) sizes.push_back(1);
  input.remove_prefix(1 + count);
  return sizes;
}

// Cuts `bytes` into chunks whose sizes cycle through `sizes` (the whole in one piece when
// `sizes` is empty). An empty input gives one empty chunk.
inline std::vector<std::string_view> Chunks(std::string_view bytes,
                                            const std::vector<std::size_t>& sizes) {
  std::vector<std::string_view> chunks;
  std::size_t turn = 0;
  do {
    std::size_t size = sizes.empty() ? bytes.size() : sizes[turn++ % sizes.size()];
    chunks.push_back(bytes.substr(0, size));
    bytes.remove_prefix(chunks.back().size());
  } while (!bytes.empty());
  return chunks;
}

// Whether `s` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
inline bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace tarnwick::fuzz
