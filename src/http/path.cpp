/*
 * Decodes, normalises and encodes path text. UnescapePath resolves percent escapes, CleanPath
 * resolves dot segments and repeated slashes, and EscapePath and HtmlEscape encode text for
 * output. None calls another: CleanPath does not decode, so a dot segment written with escapes is
 * resolved only if the path was unescaped first.
 */
#include "http/path.h"

namespace tarnwick::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool UnescapePath(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // An escape needs two more bytes after the "%"; on failure `out` keeps what was decoded before
    // it.
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  std::string out = "/";
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Back up to the previous "/", never above the root.
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      // Drops the separator too, so "/a/b" becomes "/a"; from "/a" the loop has already reached
      // the root.
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  // The loop above drops a final slash: without this, "/a//b/" would end as "/a/b".
  if (n > 0 && path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up give a valid table index: 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Both kinds of quote are replaced, so the result also fits inside a quoted attribute value.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarnwick::http
