#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Reading JSON: parsing text into a Document, and binding a Document into plain records.
//
//   struct RunRequest { std::string Alias; std::vector<std::string> Args; };
//
//   std::expected<void, std::string> DecodeRunRequest(const json::Document& doc,
//                                                     RunRequest& req) {
//     static const json::Field<RunRequest> kFields[] = {
//         {"alias", &RunRequest::Alias},
//         {"args", &RunRequest::Args},
//     };
//     return json::Bind(doc, req, kFields);
//   }
//
// The text is JSON as RFC 8259 defines it (any value at the top, section 2; UTF-8 only,
// section 8.1). Parsing keeps object members in document order, repeated keys included
// (section 4 leaves repeated names to the implementation), because binding needs that order (Boost.JSON's own value keeps only one member per key, at the position of
// its first occurrence, which would make {"name":"a","NAME":"b","name":"c"} bind "b").
//
// Lone UTF-16 surrogate escapes such as "\ud800" are refused as syntax errors (RFC 8259
// section 8.2 calls their effect unpredictable): Boost.JSON 1.81 has no option to accept
// them, and no valid UTF-8 text can carry them.

namespace tarnwick::json {

// Nesting deeper than this (arrays and objects) is a syntax error. The parser keeps its own
// stack, so deep input never overflows the thread's stack.
inline constexpr std::size_t kMaxDepth = 10000;

// A parsed JSON value. Object members stay in document order with repeated keys kept; texts
// and keys hold their bytes as written (escapes decoded, invalid UTF-8 kept as is, replaced
// only when bound or converted); numbers hold their literal text, so a caller can decide
// between double and exact integer. A value type: copyable, movable; a default-constructed
// Document is the JSON null. Safe to read from several threads at once.
class Document {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Document();

  // Lower case on purpose: a method named Kind would hide the enum above.
  Kind kind() const;  // NOLINT(readability-identifier-naming)

 private:
  friend class DocumentAccess;

  // One value in pre-order. Containers are followed by their items; `span` is the number of
  // entries of this value's subtree, itself included, so the next sibling is index + span.
  struct Entry {
    Kind kind;
    bool boolValue;
    uint32_t span;
    uint32_t keyOffset;  // member name, for the items of an object
    uint32_t keyLength;
    uint32_t textOffset;  // string bytes or number literal
    uint32_t textLength;
  };
  std::vector<Entry> entries_;
  std::string bytes_;
};

// Parses `text` as exactly one JSON value; white space around it is allowed, anything else
// after it is a syntax error. Returns the value, or an error message (e.g. "json: syntax error",
// "json: invalid character after top-level value", "json: unexpected end of JSON input").
std::expected<Document, std::string> Parse(std::string_view text);

// Parses the first JSON value of a byte stream fed in chunks as they arrive, ignoring
// everything after it. Holds only the value being built, never the chunks.
//
//   FirstValueParser parser(1 << 20);
//   while (!parser.Done() && (chunk = read()) not at end) {
//     if (auto used = parser.Write(chunk); !used) refuse;
//   }
//   if (!parser.Done() && !parser.Finish()) refuse;   // end of data
//   Document doc = parser.Release();
//
// One parser per stream, used by one thread at a time.
class FirstValueParser {
 public:
  // `maxBytes` bounds the bytes (leading white space included) the first value may take.
  explicit FirstValueParser(std::size_t maxBytes = SIZE_MAX);
  ~FirstValueParser();
  FirstValueParser(const FirstValueParser&) = delete;
  FirstValueParser& operator=(const FirstValueParser&) = delete;

  // Feeds the next chunk. Returns how many bytes of `chunk` the first value used: all of
  // them while it is incomplete, fewer when it ends inside the chunk (white space right after
  // the value in the same chunk is counted with it), 0 once Done(). Errors:
  // a syntax error, or kTooLarge when the value is not complete within maxBytes. After an
  // error every later call fails the same way.
  std::expected<std::size_t, std::string> Write(std::string_view chunk);

  // Declares the end of data. Succeeds when the first value is complete (a top-level number
  // is completed by the end of data); truncated or missing input is an error
  // ("json: unexpected end of JSON input").
  std::expected<void, std::string> Finish();

  // True once the first value is complete.
  bool Done() const;

  // Bytes of all chunks taken into the first value so far (leading white space included).
  std::size_t BytesUsed() const;

  // The completed value; call once, after Done() or a successful Finish().
  Document Release();

  static constexpr std::string_view kTooLarge = "json: first value too large";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How numbers become untyped values. `kDoubles`: every number becomes a double. `kExactIntegers`
// (for JSON-RPC ids): an integer literal that fits int64 or uint64 stays that exact integer
// (9007199254740993 stays 9007199254740993); other numbers, and -0, become doubles. A number
// out of the double range (1e400) is a type error in both modes.
enum class Numbers { kDoubles, kExactIntegers };

// Converts a whole Document into an untyped value: invalid UTF-8 in texts and keys becomes
// U+FFFD (one per invalid byte); for a repeated key the last value counts. On a number out
// of range it returns an error (the number is then null in the value it was building).
std::expected<boost::json::value, std::string> ToValue(const Document& doc,
                                                       Numbers numbers = Numbers::kDoubles);

// Whether every number in `doc` converts to a double, the numbers ToValue refuses (1e400) being
// the exception: a document that passes converts without error.
bool NumbersInRange(const Document& doc);

// The items of the array `doc` in order, each a Document of its own (copied, never parsed
// again); empty for anything but an array.
std::vector<Document> Items(const Document& doc);

// Whether the object `doc` has a member named exactly `key` (letter case counts, bytes as
// written); false for anything but an object.
bool HasMember(const Document& doc, std::string_view key);

namespace detail {

// A position inside a Document.
struct Node {
  const Document* doc;
  uint32_t index;
};

// The first binding error of one Bind call; later errors are dropped, binding goes on.
struct Errors {
  std::optional<std::string> first;
  void Add(std::string message) {
    if (!first) first = std::move(message);
  }
};

Document::Kind KindOf(Node node);
// Calls `visit(key, value)` for each member of the object `node`, in document order.
void ForEachMember(Node node, const std::function<void(std::string_view, Node)>& visit);
void AddTypeError(Node node, std::string_view field, std::string_view type, Errors& errors);
// True when `key` equals the field key `fieldKey` without regard to letter case. Field keys
// are ASCII; besides ASCII case, the only letters that fold onto ASCII ones, U+017F (long s)
// and U+212A (Kelvin sign), match "s" and "k" as Unicode case folding has them.
bool EqualFold(std::string_view key, std::string_view fieldKey);

void BindValue(Node node, std::string_view field, std::string& out, Errors& errors);
void BindValue(Node node, std::string_view field, std::vector<std::string>& out, Errors& errors);
void BindValue(Node node, std::string_view field, boost::json::value& out, Numbers numbers,
               Errors& errors);
void BindValue(Node node, std::string_view field, std::optional<boost::json::value>& out,
               Numbers numbers, Errors& errors);
void BindValue(Node node, std::string_view field, std::optional<Document>& out, Errors& errors);

Node Root(const Document& doc);

}  // namespace detail

template <class R>
class Field;

template <class R>
void BindRecord(detail::Node node, R& record,
                std::type_identity_t<std::span<const Field<R>>> fields, detail::Errors& errors);

// One member of a record: its JSON key (a string literal: the view must outlive the table)
// and the record field it fills. Supported field kinds:
//   std::string                       text; null leaves it as it is
//   std::vector<std::string>          list of texts; null empties it; a null item gives ""
//   boost::json::value                untyped; null sets null
//   std::optional<boost::json::value> untyped with presence: missing stays std::nullopt,
//                                     null gives a present null
//   std::optional<Document>           the member's value kept unconverted (e.g. params that
//                                     are bound into a record later); null gives a present
//                                     null Document
//   nested record T                   with T's own field table; null leaves it as it is;
//                                     an object binds into it member by member
template <class R>
class Field {
 public:
  Field(std::string_view key, std::string R::*member)
      : key_(key), bind_([member](detail::Node n, std::string_view k, R& r, detail::Errors& e) {
          detail::BindValue(n, k, r.*member, e);
        }) {}

  Field(std::string_view key, std::vector<std::string> R::*member)
      : key_(key), bind_([member](detail::Node n, std::string_view k, R& r, detail::Errors& e) {
          detail::BindValue(n, k, r.*member, e);
        }) {}

  Field(std::string_view key, boost::json::value R::*member, Numbers numbers = Numbers::kDoubles)
      : key_(key),
        bind_([member, numbers](detail::Node n, std::string_view k, R& r, detail::Errors& e) {
          detail::BindValue(n, k, r.*member, numbers, e);
        }) {}

  Field(std::string_view key, std::optional<boost::json::value> R::*member,
        Numbers numbers = Numbers::kDoubles)
      : key_(key),
        bind_([member, numbers](detail::Node n, std::string_view k, R& r, detail::Errors& e) {
          detail::BindValue(n, k, r.*member, numbers, e);
        }) {}

  Field(std::string_view key, std::optional<Document> R::*member)
      : key_(key), bind_([member](detail::Node n, std::string_view k, R& r, detail::Errors& e) {
          detail::BindValue(n, k, r.*member, e);
        }) {}

  template <class T>
  Field(std::string_view key, T R::*member, std::type_identity_t<std::span<const Field<T>>> nested)
      : key_(key),
        bind_([member, nested](detail::Node n, std::string_view k, R& r, detail::Errors& e) {
          const Document::Kind kind = detail::KindOf(n);
          if (kind == Document::Kind::kObject || kind == Document::Kind::kNull) {
            BindRecord(n, r.*member, nested, e);
          } else {
            detail::AddTypeError(n, k, "object", e);
          }
        }) {}

  std::string_view Key() const { return key_; }

  void Bind(detail::Node node, R& record, detail::Errors& errors) const {
    bind_(node, key_, record, errors);
  }

 private:
  std::string_view key_;
  std::function<void(detail::Node, std::string_view, R&, detail::Errors&)> bind_;
};

// Binds the object `node` into `record`: members in document order, each filling the field
// its key matches (exactly, else without regard to letter case); unknown keys are ignored; a
// repeated key binds again, so the last one counts. A member of the wrong type adds an error
// and binding goes on. A null binds nothing; any other non-object is a type error.
template <class R>
void BindRecord(detail::Node node, R& record,
                std::type_identity_t<std::span<const Field<R>>> fields, detail::Errors& errors) {
  switch (detail::KindOf(node)) {
    case Document::Kind::kNull:
      return;
    case Document::Kind::kObject:
      break;
    default:
      detail::AddTypeError(node, "", "object", errors);
      return;
  }
  detail::ForEachMember(node, [&](std::string_view key, detail::Node value) {
    const Field<R>* match = nullptr;
    for (const Field<R>& f : fields) {
      if (f.Key() == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field<R>& f : fields) {
        if (detail::EqualFold(key, f.Key())) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr) match->Bind(value, record, errors);
  });
}

// Binds `doc` into `record` (see BindRecord). Fills what it can; returns the first error
// message, e.g. "json: cannot unmarshal number into field alias of type string".
template <class R>
std::expected<void, std::string> Bind(const Document& doc, R& record,
                                      std::type_identity_t<std::span<const Field<R>>> fields) {
  detail::Errors errors;
  BindRecord(detail::Root(doc), record, fields, errors);
  if (errors.first) return std::unexpected(std::move(*errors.first));
  return {};
}

// Parse(text) followed by Bind: a syntax error fills nothing.
template <class R>
std::expected<void, std::string> Decode(std::string_view text, R& record,
                                        std::type_identity_t<std::span<const Field<R>>> fields) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Bind(*doc, record, fields);
}

}  // namespace tarnwick::json
