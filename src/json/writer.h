#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::json {

// A streaming writer of compact JSON text (no white space anywhere) that appends to a
// caller-owned std::string, so one buffer can be reused for many replies.
//
// The writer places the commas and the colons itself: call Key() before each member value
// of an object, and nothing between the items of an array. It does not check the call
// sequence; a wrong sequence gives wrong JSON, never undefined behaviour. Not thread-safe:
// one writer per thread, and the target string must outlive the writer.
//
// Texts (String, Key and texts inside Value):
//   `"` and `\` are escaped; backspace, form feed, line feed, carriage return and tab as
//   \b \f \n \r \t; other bytes below 0x20 as \u00XX (lower-case hex); "<" ">" "&" as
//   \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and \u2029; every byte that does not
//   start a valid UTF-8 sequence (lone continuation byte, truncated, overlong or surrogate
//   sequence, 0xf8..0xff, code point above U+10FFFF) becomes \ufffd, one per such byte;
//   everything else (DEL and all valid non-ASCII, CJK included) is copied unchanged.
//
// Doubles: the shortest decimal form that reads back to the same double; whole numbers
// without a fraction (7.0 -> 7); exponent form when the magnitude is below 1e-6 or at
// least 1e21, as in 1e+21, 1e-07, 1.5e-07, -2.5e+30 (sign always written, at least two
// exponent digits); 0 -> 0 and -0.0 -> -0. NaN and infinities have no JSON form and are
// written as null (parsing never produces them).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  Writer& Double(double d);
  Writer& String(std::string_view text);

  Writer& BeginObject();
  // Writes the member name; the next value written is that member's value.
  Writer& Key(std::string_view key);
  Writer& EndObject();

  Writer& BeginArray();
  Writer& EndArray();

  // Writes an untyped value: objects with their keys in ascending byte order whatever their
  // insertion order, int64 and uint64 kinds as exact integers, the double kind by the
  // double rule above, strings by the text rule above.
  Writer& Value(const boost::json::value& v);

 private:
  void separate();

  std::string& out_;
  // True when the next item written needs a comma before it.
  bool needComma_ = false;
};

// Appends `text` as a JSON string (quotes included) to `out`, by the text rule above.
void AppendQuoted(std::string& out, std::string_view text);

// Appends the double rule's form of `d` to `out` (null for NaN and infinities).
void AppendDouble(std::string& out, double d);

// The compact JSON text of `v`, as Writer::Value writes it.
std::string Serialize(const boost::json::value& v);

}  // namespace tarnwick::json
