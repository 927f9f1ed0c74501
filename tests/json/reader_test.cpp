/*
 * Checks how JSON text becomes typed records and untyped values, and the exact error text when it
 * does not. Many tests go through decode, which binds a text into a Rec by a field table and
 * returns a one-line summary with the error, so a row compares two strings. Others take the steps
 * apart: Parse yields a Document, which Bind, ToValue, Items and HasMember then read. The
 * first-value tests feed a FirstValueParser in pieces until Done, or call Finish at the end of the
 * input, and then Release the document.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace tarnwick::json {
namespace {

struct Inner {
  std::vector<std::string> Args;
};

// Has one member for each kind of target under test. The optional ones tell an absent member from
// a null one, which Any alone cannot.
struct Rec {
  std::string Name;
  std::string Kind;
  std::vector<std::string> List;
  boost::json::value Any;
  std::optional<boost::json::value> Maybe;
  std::optional<Document> Raw;
  Inner Nested;
};

const Field<Inner> kInnerFields[] = {
    {"args", &Inner::Args},
};

// A nested record brings its own table as third entry. Keys without an entry are skipped without
// an error.
const Field<Rec> kRecFields[] = {
    {"name", &Rec::Name},
    {"kind", &Rec::Kind},
    {"list", &Rec::List},
    {"any", &Rec::Any},
    {"maybe", &Rec::Maybe},
    {"raw", &Rec::Raw},
    {"nested", &Rec::Nested, kInnerFields},
};

// Items are joined without quotes, so a null item that became an empty text shows as a gap, as in
// "[a,,b]".
std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// A one-line picture of a record: the fields that differ from a fresh record.
std::string summary(const Rec& r) {
  std::string out;
  const auto add = [&](std::string_view name, const std::string& value) {
    out += (out.empty() ? "" : " ") + std::string(name) + "=" + value;
  };
  if (!r.Name.empty()) add("name", r.Name);
  if (!r.Kind.empty()) add("kind", r.Kind);
  if (!r.List.empty()) add("list", join(r.List));
  // Null is the fresh state of Any, so a null and a missing member look the same here, while Maybe
  // and Raw print a null that was present.
  if (!r.Any.is_null()) add("any", Serialize(r.Any));
  if (r.Maybe) add("maybe", Serialize(*r.Maybe));
  if (r.Raw) {
    auto v = ToValue(*r.Raw);
    add("raw", v ? Serialize(*v) : "error " + v.error());
  }
  if (!r.Nested.Args.empty()) add("nested", join(r.Nested.Args));
  return out;
}

struct Result {
  std::string record;
  std::string error;  // empty when none
};

Result decode(std::string_view text) {
  Rec r;
  auto ok = Decode(text, r, kRecFields);
  // The summary is taken even after an error, because what was bound despite the fault is part of
  // what the rows check.
  return {summary(r), ok ? "" : ok.error()};
}

struct DecodeCase {
  std::string_view in;
  std::string_view record;
  std::string_view error;
};

void expectDecodes(std::span<const DecodeCase> cases) {
  for (const DecodeCase& c : cases) {
    const Result got = decode(c.in);
    EXPECT_EQ(got.record, c.record) << "input: " << c.in;
    EXPECT_EQ(got.error, c.error) << "input: " << c.in;
  }
}

// An exact key has no priority: the last matching member in document order wins, so NAME b, name
// c, Name d leaves d. Near misses such as "names" or "nam" are ignored.
TEST(JsonReaderTest, KeysMatchExactlyThenWithoutCase) {
  const DecodeCase cases[] = {
      {R"({"name":"a"})", "name=a", ""},
      {R"({"NAME":"a"})", "name=a", ""},
      {R"({"nAmE":"a"})", "name=a", ""},
      {R"({"names":"a","nam":"b","other":1,"":2})", "", ""},
      {R"({"name":"a","NAME":"b"})", "name=b", ""},
      {R"({"name":"a","NAME":"b","name":"c"})", "name=c", ""},
      {R"({"NAME":"b","name":"c","Name":"d"})", "name=d", ""},
      {R"({"Name":"a","name":"b","NAME":"c"})", "name=c", ""},
      // Long s (U+017F) and the Kelvin sign (U+212A) fold onto "s" and "k".
      {R"({"li\u017ft":["a"],"\u212aIND":"x"})", "kind=x list=[a]", ""},
      {R"({"li\u0161t":["a"]})", "", ""},
  };
  expectDecodes(cases);
}

// No row here treats null as a wrong type. Inside a list it still takes a place, so ["a",null,"b"]
// yields three items, and a bare null as the whole input binds nothing.
TEST(JsonReaderTest, NullsLeaveFieldsEmpty) {
  const DecodeCase cases[] = {
      {R"({"name":null,"list":null,"any":null,"nested":null})", "", ""},
      {R"({"list":["a",null,"b"]})", "list=[a,,b]", ""},
      {R"({"list":[]})", "", ""},
      // A text keeps what an earlier member gave it; a list is emptied.
      {R"({"name":"a","name":null})", "name=a", ""},
      {R"({"list":["a"],"LIST":null})", "", ""},
      {R"({"any":1,"any":null})", "", ""},
      // A nested record is bound into member by member, as it stands.
      {R"({"nested":{"args":["a"]},"nested":null})", "nested=[a]", ""},
      {R"({"nested":{"args":["a"]},"nested":{}})", "nested=[a]", ""},
      {R"({"nested":{"ARGS":["x"]}})", "nested=[x]", ""},
      {"null", "", ""},
  };
  expectDecodes(cases);
}

// Binding goes on after a mismatch and reports the first one: with name true and list {}, the
// error mentions name alone, yet kind is filled. A wrong item leaves an empty text in its place,
// and its error says string where a wrong list says []string.
TEST(JsonReaderTest, WrongTypesReportButOtherMembersAreFilled) {
  const DecodeCase cases[] = {
      {R"({"name":5,"list":["a"]})", "list=[a]",
       "json: cannot unmarshal number into field name of type string"},
      {R"({"list":"x","name":"a"})", "name=a",
       "json: cannot unmarshal string into field list of type []string"},
      {R"({"list":["a",5,"b"],"name":"n"})", "name=n list=[a,,b]",
       "json: cannot unmarshal number into field list of type string"},
      {R"({"name":true,"list":{},"kind":"k"})", "kind=k",
       "json: cannot unmarshal bool into field name of type string"},
      {R"({"nested":"x","name":"a"})", "name=a",
       "json: cannot unmarshal string into field nested of type object"},
      {R"({"nested":{"args":[1],"ARGS":["b"]}})", "nested=[b]",
       "json: cannot unmarshal number into field args of type string"},
      {R"({"name":[],"name":"later"})", "name=later",
       "json: cannot unmarshal array into field name of type string"},
      {"[]", "", "json: cannot unmarshal array into value of type object"},
      {R"("x")", "", "json: cannot unmarshal string into value of type object"},
      {"5", "", "json: cannot unmarshal number into value of type object"},
      {"true", "", "json: cannot unmarshal bool into value of type object"},
  };
  expectDecodes(cases);
}

// A fault leaves the record empty even where name was complete before it, as in
// {"name":"a","list":[}. Input that stops too early, white space alone included, has a message of
// its own.
TEST(JsonReaderTest, SyntaxErrorsFillNothing) {
  const DecodeCase cases[] = {
      {R"({"name":"a","list":[})", "", "json: syntax error"},
      {R"({"name":"a"} x)", "", "json: invalid character after top-level value"},
      {R"({"name":"a"}{})", "", "json: invalid character after top-level value"},
      {R"({"name":"a")", "", "json: unexpected end of JSON input"},
      {"", "", "json: unexpected end of JSON input"},
      {" \t\r\n", "", "json: unexpected end of JSON input"},
      {R"({"name":"\ud800"})", "", "json: syntax error"},
      {R"({"name":"\udc00x"})", "", "json: illegal trailing surrogate"},
  };
  expectDecodes(cases);
}

// The default mode turns numbers into doubles: 9007199254740993 is 2^53 + 1, which a double cannot
// hold, and becomes 9007199254740992. Too small a number becomes zero with its sign; too large a
// one is an error and leaves null, so [1,-1e400] gives [1,null]. In an object the last duplicate
// wins and keys come out sorted.
TEST(JsonReaderTest, UntypedValues) {
  const DecodeCase cases[] = {
      {R"({"any":7})", "any=7", ""},
      {R"({"any":7.0})", "any=7", ""},
      {R"({"any":-0})", "any=-0", ""},
      {R"({"any":1E2})", "any=100", ""},
      {R"({"any":9007199254740993})", "any=9007199254740992", ""},
      {R"({"any":123456789012345678901234567890})", "any=1.2345678901234568e+29", ""},
      {R"({"any":1e-400})", "any=0", ""},
      {R"({"any":-1e-400})", "any=-0", ""},
      {R"({"any":"x<"})", R"(any="x\u003c")", ""},
      {R"({"any":{"b":1,"a":[true,null,"x"],"b":2}})", R"(any={"a":[true,null,"x"],"b":2})", ""},
      {R"({"any":1e400,"name":"a"})", "name=a",
       "json: cannot unmarshal number 1e400 into field any of type float64"},
      {R"({"any":[1,-1e400]})", "any=[1,null]",
       "json: cannot unmarshal number -1e400 into field any of type float64"},
      {R"({"maybe":null})", "maybe=null", ""},
      {R"({"maybe":{"x":[]}})", R"(maybe={"x":[]})", ""},
      {R"({"raw":null})", "raw=null", ""},
      {R"({"raw":{"k":[1,"a"]}})", R"(raw={"k":[1,"a"]})", ""},
  };
  expectDecodes(cases);
}

// Each bad byte becomes one U+FFFD, so ed a0 80, an encoded surrogate, gives three. The first
// literal is split because the "b" after \xff would extend the hex escape.
TEST(JsonReaderTest, InvalidUtf8IsReplacedWhenBound) {
  const DecodeCase cases[] = {
      {"{\"name\":\"a\xff"
       "b\"}",
       "name=a\xef\xbf\xbd"
       "b",
       ""},
      {"{\"list\":[\"\xc3\",\"\xed\xa0\x80\"]}",
       "list=[\xef\xbf\xbd,\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd]", ""},
      {"{\"any\":{\"k\xfe\":\"\x80\"}}", "any={\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\"}", ""},
      {"{\"name\":\"\xe6\x97\xa5\"}", "name=\xe6\x97\xa5", ""},
  };
  expectDecodes(cases);
  // The replacement is U+FFFD itself, not its escape.
  Rec r;
  ASSERT_TRUE(Decode("{\"any\":\"\xff\"}", r, kRecFields));
  EXPECT_EQ(r.Any.as_string(), "\xef\xbf\xbd");
}

// The raw Document is bound later with the same table. All three spellings of name are matched in
// order and the last one wins, giving c, as a direct Decode would.
TEST(JsonReaderTest, RawMemberKeepsDocumentOrderForLaterBinding) {
  Rec outer;
  ASSERT_TRUE(Decode(R"({"raw":{"name":"a","NAME":"b","name":"c","list":["x"]},"id":1})", outer,
                     kRecFields));
  ASSERT_TRUE(outer.Raw);
  EXPECT_EQ(outer.Raw->kind(), Document::Kind::kObject);
  Rec inner;
  ASSERT_TRUE(Bind(*outer.Raw, inner, kRecFields));
  EXPECT_EQ(summary(inner), "name=c list=[x]");
}

// Absent differs from null: a null for these members gives them a value, which prints as null in
// the untyped rows above.
TEST(JsonReaderTest, MissingOptionalMembersStayAbsent) {
  Rec r;
  ASSERT_TRUE(Decode(R"({"name":"a"})", r, kRecFields));
  EXPECT_FALSE(r.Maybe.has_value());
  EXPECT_FALSE(r.Raw.has_value());
}

struct Request {
  boost::json::value ID;
  std::string Method;
  std::string JSONRPC;
};

// The number mode is set per field: id keeps integers exact, where any in kRecFields turns them
// into doubles.
const Field<Request> kRequestFields[] = {
    {"jsonrpc", &Request::JSONRPC},
    {"method", &Request::Method},
    {"id", &Request::ID, Numbers::kExactIntegers},
};

// Integers from -2^63 to 2^64 - 1 keep all their digits. One step beyond either end falls back to
// a double, so 18446744073709551616 is written as 18446744073709552000. The spelling is not kept:
// 7.0 prints as 7 and 1e2 as 100, though -0 keeps its sign.
TEST(JsonReaderTest, ExactIntegerIds) {
  struct Case {
    std::string_view id;
    std::string_view want;
  };
  const Case cases[] = {
      {"1", "1"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"7.0", "7"},
      {"1e2", "100"},
      {"0", "0"},
      {"-0", "-0"},
      {R"("a")", R"("a")"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    Request r;
    const std::string line = R"({"id":)" + std::string(c.id) + R"(,"method":"m"})";
    ASSERT_TRUE(Decode(line, r, kRequestFields)) << line;
    EXPECT_EQ(Serialize(r.ID), c.want) << line;
  }
}

// id comes after the bad member, so this fails if binding stops at the first mismatch. A caller
// can thus still read the id of a request it refuses.
TEST(JsonReaderTest, WrongTypedMemberStillLeavesTheId) {
  Request r;
  auto ok = Decode(R"({"jsonrpc":2,"id":5,"method":"initialize"})", r, kRequestFields);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "json: cannot unmarshal number into field jsonrpc of type string");
  EXPECT_EQ(Serialize(r.ID), "5");
  EXPECT_EQ(r.Method, "initialize");
}

// One Document is converted twice, so ToValue must leave it intact. Only the first number differs
// between the modes: it ends in 992 as a double and in 993 when exact.
TEST(JsonReaderTest, ToValueConvertsNumbersByMode) {
  auto doc = Parse(R"([9007199254740993,1.5,"\u00e9",{"z":null,"a":false}])");
  ASSERT_TRUE(doc);
  auto doubles = ToValue(*doc);
  ASSERT_TRUE(doubles);
  EXPECT_EQ(Serialize(*doubles), "[9007199254740992,1.5,\"\xc3\xa9\",{\"a\":false,\"z\":null}]");
  auto exact = ToValue(*doc, Numbers::kExactIntegers);
  ASSERT_TRUE(exact);
  EXPECT_EQ(Serialize(*exact), "[9007199254740993,1.5,\"\xc3\xa9\",{\"a\":false,\"z\":null}]");
  // Parse accepts 1e400; the range is checked on conversion. With no field involved, the error
  // speaks of a value instead.
  auto huge = Parse("[1e400]");
  ASSERT_TRUE(huge);
  EXPECT_EQ(ToValue(*huge).error(),
            "json: cannot unmarshal number 1e400 into value of type float64");
}

TEST(JsonReaderTest, DeepNesting) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto ok = Parse(deepest);
  ASSERT_TRUE(ok) << ok.error();
  auto converted = ToValue(*ok);
  ASSERT_TRUE(converted);
  EXPECT_EQ(Serialize(*converted), deepest);

  EXPECT_EQ(Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).error(),
            "json: too deep");
  // The limit applies as brackets open, before the missing closing ones are noticed; otherwise
  // this would report an unexpected end.
  EXPECT_EQ(Parse(std::string(100000, '[')).error(), "json: too deep");
  // The insert makes the text start {"a":{{, where the third brace stands in place of a key, so
  // the syntax error comes before the depth limit.
  EXPECT_EQ(Parse(std::string(50000, '{').insert(1, "\"a\":")).error(), "json: syntax error");

  FirstValueParser parser;
  EXPECT_EQ(parser.Write(std::string(100000, '[')).error(), "json: too deep");
}

// ---- first value, fed in chunks ----

struct FirstValue {
  std::string error;  // empty on success
  std::size_t used = 0;
  std::string value;  // the value as written back, on success
};

// Feeds `input` in chunks of `chunkSize` bytes (all at once when 0) as an HTTP body
// reader would: stop at the first value, at an error, or at the end of data.
FirstValue readFirst(std::string_view input, std::size_t chunkSize,
                     std::size_t maxBytes = SIZE_MAX) {
  FirstValueParser parser(maxBytes);
  FirstValue out;
  std::size_t pos = 0;
  while (!parser.Done() && pos < input.size()) {
    const std::size_t n = chunkSize == 0 ? input.size() : std::min(chunkSize, input.size() - pos);
    auto used = parser.Write(input.substr(pos, n));
    if (!used) {
      out.error = used.error();
      return out;
    }
    // Write returns how many bytes it took. Until the value is complete that must be the whole
    // chunk; only the chunk that ends it may be taken in part.
    if (*used > n || (!parser.Done() && *used != n)) {
      out.error = "bad byte count";
      return out;
    }
    pos += n;
  }
  // A top-level number such as 123 has no closing mark, so it is complete only when Finish
  // announces the end of the input. The same call turns a cut-off value into an error.
  if (!parser.Done()) {
    if (auto finished = parser.Finish(); !finished) {
      out.error = finished.error();
      return out;
    }
  }
  out.used = parser.BytesUsed();
  auto v = ToValue(parser.Release());
  out.value = v ? Serialize(*v) : v.error();
  return out;
}

// used counts from the start of the input, with white space before and right after the value: a
// tab, "s" and two newlines make 1 + 3 + 2 = 6. Text after the value does no harm, so 123abc gives
// 123, whereas trux fails because the fault lies inside the value.
TEST(JsonFirstValueTest, StopsAfterFirstValue) {
  struct Case {
    std::string_view in;
    std::string_view error;
    std::size_t used;
    std::string_view value;
  };
  const Case cases[] = {
      {R"({"alias":"sys_disk"})", "", 20, R"({"alias":"sys_disk"})"},
      // White space right after the value is taken with it; the rest is ignored.
      {R"({"alias":"sys_disk"} trailing garbage {)", "", 21, R"({"alias":"sys_disk"})"},
      {R"( {"a":1}{"b":2})", "", 8, R"({"a":1})"},
      {"null", "", 4, "null"},
      {"null x", "", 5, "null"},
      {"123", "", 3, "123"},
      {"123abc", "", 3, "123"},
      {"\t\"s\"\n\n", "", 6, R"("s")"},
      {R"({"alias":"x")", "json: unexpected end of JSON input", 0, ""},
      {R"({"alias":"x",)", "json: unexpected end of JSON input", 0, ""},
      {"", "json: unexpected end of JSON input", 0, ""},
      {"   ", "json: unexpected end of JSON input", 0, ""},
      {"tru", "json: unexpected end of JSON input", 0, ""},
      {"1.", "json: syntax error", 0, ""},
      {"trux", "json: syntax error", 0, ""},
      {"{x", "json: syntax error", 0, ""},
      {"]", "json: syntax error", 0, ""},
  };
  for (const Case& c : cases) {
    // Value and error must not depend on where the input is cut; 0 hands it over whole.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      const FirstValue got = readFirst(c.in, chunk);
      EXPECT_EQ(got.error, c.error) << "input: " << c.in << " chunk " << chunk;
      if (!c.error.empty()) continue;
      EXPECT_EQ(got.value, c.value) << "input: " << c.in << " chunk " << chunk;
      // Byte by byte, the white space after the value ends where the value is seen
      // complete, which may be earlier than in one big chunk.
      if (chunk == 0) {
        EXPECT_EQ(got.used, c.used) << "input: " << c.in;
      }
    }
  }
}

// Write counts per chunk: {"alias": is 9 bytes, then "ls_all"} takes 9 of the second chunk and
// leaves the next object. BytesUsed is their sum, 18, and a Write after the end takes 0.
TEST(JsonFirstValueTest, ReportsBytesUsedWithinTheChunkThatEndsIt) {
  FirstValueParser parser;
  EXPECT_EQ(parser.Write(R"({"alias":)").value(), 9u);
  EXPECT_FALSE(parser.Done());
  EXPECT_EQ(parser.Write(R"("ls_all"}{"next":1})").value(), 9u);
  EXPECT_TRUE(parser.Done());
  EXPECT_EQ(parser.BytesUsed(), 18u);
  EXPECT_EQ(parser.Write("more").value(), 0u);
  ASSERT_TRUE(parser.Finish());
  Rec r;
  ASSERT_TRUE(Bind(parser.Release(), r, kRecFields));
}

// The limit is inclusive and counts leading white space: {"a":"123"} is exactly 11 bytes and
// passes, one more digit fails, and two blanks before a 9-byte object exceed 10. What follows the
// value is not counted. With a limit of 6, [1,2,3 is reported as cut off, not as too large.
TEST(JsonFirstValueTest, BoundsTheBytesOfTheFirstValue) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"a":"123"})", 11, ""},
      {R"({"a":"123"} and more after it)", 11, ""},
      {R"({"a":"1234"})", 11, "json: first value too large"},
      {R"(  {"a":"1"})", 10, "json: first value too large"},
      {"12345", 5, ""},
      {"123456", 5, "json: first value too large"},
      {"[1,2,3", 4, "json: first value too large"},
      {"[1,2,3", 6, "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(readFirst(c.in, chunk, c.max).error, c.error)
          << "input: " << c.in << " max " << c.max << " chunk " << chunk;
    }
  }
}

// The first error is kept: later input cannot clear it, and Finish repeats it instead of reporting
// an unexpected end.
TEST(JsonFirstValueTest, ErrorsAreSticky) {
  FirstValueParser parser(4);
  EXPECT_EQ(parser.Write("[1,2,3]").error(), "json: first value too large");
  EXPECT_EQ(parser.Write("]").error(), "json: first value too large");
  EXPECT_EQ(parser.Finish().error(), "json: first value too large");

  FirstValueParser bad;
  EXPECT_EQ(bad.Write("{]").error(), "json: syntax error");
  EXPECT_EQ(bad.Finish().error(), "json: syntax error");
}

TEST(JsonFirstValueTest, ChunkedFeedingKeepsTextsIntact) {
  const std::string body =
      "{\"ALIAS\":\"a\\u00e9\\ud83d\\ude00\xe6\x97\xa5\xff\",\"args\":[\"-l\",null,\"x\\n\"],"
      "\"nested\":{\"args\":[\"1e5\"]},\"any\":[-0.0,1.5e-7,123456789]} tail";
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    FirstValueParser parser;
    // pos may advance by the chunk size instead of the count returned, since the loop ends once a
    // chunk is taken in part; substr shortens the last piece.
    for (std::size_t pos = 0; !parser.Done() && pos < body.size();
         pos += chunk ? chunk : body.size()) {
      ASSERT_TRUE(parser.Write(std::string_view(body).substr(pos, chunk ? chunk : body.size())));
    }
    ASSERT_TRUE(parser.Done());
    Rec r;
    // kRecFields has no alias entry, so a local table binds it to Name; the body's ALIAS matches
    // without case.
    const Field<Rec> fields[] = {
        {"alias", &Rec::Name},
        {"args", &Rec::List},
        {"nested", &Rec::Nested, kInnerFields},
        {"any", &Rec::Any},
    };
    ASSERT_TRUE(Bind(parser.Release(), r, fields));
    EXPECT_EQ(summary(r),
              "name=a\xc3\xa9\xf0\x9f\x98\x80\xe6\x97\xa5\xef\xbf\xbd list=[-l,,x\n] "
              "any=[-0,1.5e-07,123456789] nested=[1e5]")
        << "chunk " << chunk;
  }
}

// Reading a parsed document without converting it: its items, an exact member name, and
// whether ToValue would take its numbers.
TEST(JsonReaderTest, ItemsMembersAndNumberRange) {
  // A member counts only at the top level and under its exact spelling: neither Method nor a
  // method inside x is found, but one whose value is null is. Items yields nothing for an object
  // or a text.
  struct Case {
    std::string_view text;
    std::vector<std::string> items;  // each item written back through ToValue (keys sorted)
    bool hasMethod;                  // an exact "method" member
    bool inRange;
  };
  const Case cases[] = {
      {R"([{"method":"a","id":1},2,"x",[3]])", {R"({"id":1,"method":"a"})", "2", R"("x")", "[3]"},
       false, true},
      {"[]", {}, false, true},
      {R"({"method":"ping"})", {}, true, true},
      {R"({"Method":"ping","x":{"method":1}})", {}, false, true},
      {R"({"a":1,"method":null,"a":2})", {}, true, true},
      {R"({"result":1e400})", {}, false, false},
      {"[1,[2,-1e999]]", {"1", "out of range"}, false, false},
      {R"("method")", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.has_value());
    std::vector<std::string> items;
    for (const Document& item : Items(*doc)) {
      // Items are converted one by one, so in [1,[2,-1e999]] the first still gives 1 and the
      // second alone is out of range.
      auto value = ToValue(item, Numbers::kExactIntegers);
      items.push_back(value ? Serialize(*value) : "out of range");
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(HasMember(*doc, "method"), c.hasMethod);
    EXPECT_EQ(NumbersInRange(*doc), c.inRange);
    // The default conversion must succeed exactly when NumbersInRange says so, nested numbers
    // included.
    EXPECT_EQ(ToValue(*doc).has_value(), c.inRange);
  }
}

}  // namespace
}  // namespace tarnwick::json
