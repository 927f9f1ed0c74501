/*
 * Turns values into compact JSON text appended to a string. Writer calls append straight to out_,
 * and the single flag needComma_ decides whether the next item gets a comma first: finished values
 * set it, opening brackets and keys clear it. Value walks a Boost.JSON tree through those same
 * calls, while texts and doubles go through AppendQuoted and AppendDouble. The caller must pair
 * each Begin with its End and write a Key before each member's value.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "json/utf8.h"

namespace tarnwick::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(code >> 12) & 0xf],
                          kHex[(code >> 8) & 0xf],
                          kHex[(code >> 4) & 0xf],
                          kHex[code & 0xf]};
  out.append(escape, sizeof escape);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  // Start of the run of bytes that can be copied unchanged.
  std::size_t plain = 0;
  // Must run before `i` moves past the byte being escaped; each escape then restarts the run by
  // setting `plain` just after it.
  const auto flush = [&] { out.append(text.data() + plain, i - plain); };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8::ValidSequenceLength(text, i);
      if (n == 0) {
        flush();
        AppendUnicodeEscape(out, 0xfffd);
        plain = ++i;
        continue;
      }
      // U+2028 and U+2029 (e2 80 a8, e2 80 a9) end lines in JavaScript.
      if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
        flush();
        // The last byte's low bit picks the code: a8 gives 2028, a9 gives 2029.
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
        plain = i += 3;
        continue;
      }
      // A valid sequence stays in the current run, so `plain` is left alone.
      i += n;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control characters and the HTML-sensitive < > &
        AppendUnicodeEscape(out, c);
        break;
    }
    plain = ++i;
  }
  flush();
  out.push_back('"');
}

// Magnitudes from 1e-6 up to, but not including, 1e21 are written in plain decimal, others in
// scientific form. JSON has no literal for infinities or NaN, so they become null.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Zero would otherwise fall under the 1e-6 limit and come out in scientific form. Since -0 == 0,
  // only signbit tells them apart.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, result.ptr - buf);
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(sci);
    return;
  }
  const std::size_t e = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // Significant digits without the point: d1 d2 ... dn, value = d1.d2...dn * 10^exponent.
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exponent < 0) {
    // 1.2e-03 has digits 12 and exponent -3: two zeros follow the point, giving 0.0012.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(exponent) + 1 >= n) {
    // 1.5e+03 has digits 15 and needs four places, so two zeros are added: 1500.
    out.append(digits, n);
    out.append(static_cast<std::size_t>(exponent) + 1 - n, '0');
  } else {
    // 1.2345e+02 splits after three digits: 123.45.
    out.append(digits, exponent + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, n - exponent - 1);
  }
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::Null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  needComma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t i) {
  separate();
  // Enough for the 20 characters of the longest 64-bit value; to_chars adds no terminator, so its
  // end pointer bounds the append.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  needComma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
  needComma_ = true;
  return *this;
}

Writer& Writer::Double(double d) {
  separate();
  AppendDouble(out_, d);
  needComma_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  separate();
  AppendQuoted(out_, text);
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  // The member's value comes right after the colon, without a comma.
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The closed object is itself an item of whatever encloses it, so a following sibling needs a
  // comma.
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Null();
    case boost::json::kind::bool_:
      return Bool(v.get_bool());
    case boost::json::kind::int64:
      return Int(v.get_int64());
    case boost::json::kind::uint64:
      return Uint(v.get_uint64());
    case boost::json::kind::double_:
      return Double(v.get_double());
    case boost::json::kind::string:
      return String(v.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const boost::json::value& item : v.get_array()) Value(item);
      return EndArray();
    case boost::json::kind::object: {
      const boost::json::object& object = v.get_object();
      // Sorting pointers avoids copying members and leaves `v` untouched. Output then doesn't
      // depend on insertion order: keys b, a, B are written as B, a, b.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const boost::json::key_value_pair& member : object) members.push_back(&member);
      // string_view compares as unsigned bytes, which is the order wanted on the wire.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      BeginObject();
      for (const auto* member : members) {
        Key(member->key());
        Value(member->value());
      }
      return EndObject();
    }
  }
  return *this;
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  Writer(out).Value(v);
  return out;
}

}  // namespace tarnwick::json
