/*
 * Pins the exact text the JSON writer produces by comparing whole strings, not by parsing the
 * output back. Two helpers run one value through a throwaway Writer, so the escape and number
 * tables need a single comparison per row. Later tests chain calls on one Writer, which must place
 * the commas itself, and then pass Boost.JSON values to Serialize, which must sort keys and use
 * the same escapes and number forms.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tarnwick::json {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  Writer(out).String(text);
  return out;
}

std::string number(double d) {
  std::string out;
  Writer(out).Double(d);
  return out;
}

TEST(JsonWriterTest, TextEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The control-byte row gives its length because the view would otherwise stop at the leading NUL
  // and test an empty string. U+2028 and U+2029 are escaped, while their near neighbours U+2027
  // and U+202A in the last row must pass through as raw bytes. A U+FFFD already in the input also
  // stays raw.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.want) << "input: " << c.in;
}

TEST(JsonWriterTest, InvalidUtf8BecomesOneReplacementPerByte) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  // After a bad byte the scan resumes at the very next one. In "\xe6\x97z" the start byte lacks
  // its third byte, so it is replaced alone, then 97 is replaced as a lone continuation, and z
  // survives. In "\xc3<" the < is not swallowed and still gets its own escape. The valid rows sit
  // right beside refused ones: U+D7FF before the surrogates, U+10FFFF before F4 90.
  const Case cases[] = {
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"two continuations", "\x80\xbf", R"("\ufffd\ufffd")"},
      {"truncated 2-byte at end", "a\xc3", R"("a\ufffd")"},
      {"truncated 3-byte", "\xe6\x97z", R"("\ufffd\ufffdz")"},
      {"truncated 4-byte", "\xf0\x9f\x98z", R"("\ufffd\ufffd\ufffdz")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong 4-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate D800", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate DFFF", "\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"0xff", "\xff", R"("\ufffd")"},
      {"0xfe and 0xf8", "\xfe\xf8", R"("\ufffd\ufffd")"},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"start byte then ascii", "\xc3<", R"("\ufffd\u003c")"},
      {"U+10FFFF is valid", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"U+D7FF is valid", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.want) << c.name;
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain notation covers magnitudes from 1e-6 up to but not including 1e21, so 9.99e-7 already
  // takes an exponent. Exponents have a sign and at least two digits: 1e-07, but 1e-100.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal itself rounds to ...992
  // before the writer sees it. JSON has no NaN or infinity, hence null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {7.0, "7"},
      {-7.0, "-7"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {123.456, "123.456"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e30, "-2.5e+30"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-07"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {-1e-7, "-1e-07"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.in), c.want) << "want " << c.want;
}

TEST(JsonWriterTest, Integers) {
  std::string out;
  Writer w(out);
  // The extremes must keep every digit, which a detour through double would lose. The last value
  // is above the int64_t maximum, so it needs Uint.
  w.BeginArray()
      .Int(0)
      .Int(-1)
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .EndArray();
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615]");
}

TEST(JsonWriterTest, StreamingRecordWithCommas) {
  std::string out = "prefix:";  // the writer appends
  Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("result").BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject().Key("text").String("a\nb").Key("type").String("text").EndObject();
  // An empty container still counts as an element: it gets a comma before it and none inside.
  // Comma state belongs to each nesting level, so "id" further down gets its comma although an
  // inner object has just closed.
  w.BeginArray().EndArray();
  w.BeginObject().EndObject();
  w.Null().Bool(true).Bool(false);
  w.EndArray();
  w.Key("isError").Bool(false);
  w.EndObject();
  w.Key("id").Int(1);
  w.EndObject();
  EXPECT_EQ(out,
            R"(prefix:{"jsonrpc":"2.0","result":{"content":[{"text":"a\nb","type":"text"},[],{},)"
            R"(null,true,false],"isError":false},"id":1})");
}

TEST(JsonWriterTest, KeysAreEscaped) {
  std::string out;
  Writer(out).BeginObject().Key("a<b\"\n").Int(1).EndObject();
  EXPECT_EQ(out, R"({"a\u003cb\"\n":1})");
}

TEST(JsonWriterTest, UntypedObjectsSortKeysByByte) {
  boost::json::object o;
  // Inserted out of order; bytes above 0x7f sort after ASCII, upper case before lower.
  o["\xc3\xa9t\xc3\xa9"] = 1;
  o["b"] = 2;
  o["B"] = 3;
  o["a"] = 4;
  o["\xff"] = 5;
  o["ab"] = 6;
  o[""] = 7;
  EXPECT_EQ(Serialize(o),
            "{\"\":7,\"B\":3,\"a\":4,\"ab\":6,\"b\":2,\"\xc3\xa9t\xc3\xa9\":1,"
            "\"\\ufffd\":5}");
}

TEST(JsonWriterTest, UntypedNestedValues) {
  // Boost.JSON turns a braced list of string-and-value pairs into an object, and other lists, such
  // as "list", into arrays. "exact" is stored as int64_t so that 2^53 + 1 survives.
  boost::json::value v = {
      {"serverInfo", {{"version", "1.0.0"}, {"name", "tarnwick"}}},
      {"protocolVersion", "2024-11-05"},
      {"capabilities", boost::json::object()},
      {"list", {1, -2, 2.5, 7.0, nullptr, true, "x&y", boost::json::array()}},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"exact", int64_t{9007199254740993}},
      {"tiny", 1e-7},
  };
  EXPECT_EQ(Serialize(v),
            R"({"big":18446744073709551615,"capabilities":{},"exact":9007199254740993,)"
            R"("list":[1,-2,2.5,7,null,true,"x\u0026y",[]],"min":-9223372036854775808,)"
            R"("protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"tarnwick","version":"1.0.0"},"tiny":1e-07})");
}

TEST(JsonWriterTest, UntypedScalarsAtTopLevel) {
  EXPECT_EQ(Serialize(nullptr), "null");
  EXPECT_EQ(Serialize("a"), R"("a")");
  EXPECT_EQ(Serialize(-0.0), "-0");
  EXPECT_EQ(Serialize(false), "false");
}

}  // namespace
}  // namespace tarnwick::json
