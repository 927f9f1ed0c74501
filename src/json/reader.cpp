/*
 * Parses JSON text into a Document, a flat array of entries in document order beside one string of
 * keys and texts, and converts it back out. Boost.JSON's basic_parser drives the Builder over a
 * whole text (Parse) or chunk by chunk (FirstValueParser), and later walks skip whole subtrees by
 * each entry's span. Numbers stay literal text until they are converted, so a number out of range
 * is reported on reading, not on parsing. Conversions carry on after a failure and record it in an
 * Errors, which the caller must look at before using the result.
 */
#include "json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#include "json/utf8.h"

namespace tarnwick::json {

namespace {

using Kind = Document::Kind;

constexpr std::string_view kUnexpectedEnd = "json: unexpected end of JSON input";
// Offsets and sizes inside a Document are 32-bit; no input of ours comes near this.
constexpr std::size_t kMaxInput = std::size_t{1} << 31;

std::string SyntaxError(const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) return std::string(kUnexpectedEnd);
  return "json: " + ec.message();
}

// The depth limit also bounds the recursion of Untyped, which calls itself once per nesting level.
// Ill-formed UTF-8 gets into the Document, so code that hands out strings passes them through
// utf8::AppendValid first.
boost::json::parse_options ParseOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

// The one place that knows the layout of a Document.
class DocumentAccess {
 public:
  using Entry = Document::Entry;

  static std::vector<Entry>& Entries(Document& doc) { return doc.entries_; }
  static std::string& Bytes(Document& doc) { return doc.bytes_; }
  static std::size_t Size(const Document& doc) { return doc.entries_.size(); }
  // The reference, like the views from Text and Key, points into the Document and is good only
  // while that lives unchanged.
  static const Entry& EntryAt(detail::Node node) { return node.doc->entries_[node.index]; }
  static std::string_view Text(detail::Node node) {
    const Entry& e = EntryAt(node);
    return std::string_view(node.doc->bytes_).substr(e.textOffset, e.textLength);
  }
  // Array items and the root have a key length of 0, so they look the same as a member whose name
  // is empty.
  static std::string_view Key(detail::Node node) {
    const Entry& e = EntryAt(node);
    return std::string_view(node.doc->bytes_).substr(e.keyOffset, e.keyLength);
  }
  // Calls visit(child) for each item of the array or object `node`, in document order.
  template <class Visit>
  static void ForEachChild(detail::Node node, Visit&& visit) {
    // A span counts an entry and everything inside it. {"a":[1,2],"b":3} has five entries; the
    // array at index 1 has span 3, so the walk visits 1, then 4, and stops at 5. A scalar has span
    // 1 and no children.
    const uint32_t end = node.index + EntryAt(node).span;
    for (uint32_t i = node.index + 1; i < end; i += node.doc->entries_[i].span) {
      visit(detail::Node{node.doc, i});
    }
  }

  // A Document holding a copy of the value at `node` (without its member name).
  static Document Copy(detail::Node node) {
    // A subtree's entries lie next to each other, so one pass copies it. Spans are relative and
    // carry over unchanged; offsets are absolute and are rewritten for the new byte string.
    Document out;
    std::vector<Entry>& entries = out.entries_;
    // A new Document already holds a null entry, which would otherwise remain as the root.
    entries.clear();
    const Entry& root = EntryAt(node);
    entries.reserve(root.span);
    for (uint32_t i = node.index; i < node.index + root.span; ++i) {
      Entry e = node.doc->entries_[i];
      const detail::Node at{node.doc, i};
      if (i == node.index) {
        e.keyOffset = e.keyLength = 0;
      } else {
        // The offset is taken before the append. Keys and texts are packed again in entry order,
        // so bytes outside the subtree are not carried along.
        e.keyOffset = static_cast<uint32_t>(out.bytes_.size());
        out.bytes_.append(Key(at));
      }
      e.textOffset = static_cast<uint32_t>(out.bytes_.size());
      out.bytes_.append(Text(at));
      entries.push_back(e);
    }
    return out;
  }

  // The SAX handler of Boost.JSON's basic_parser that builds a Document in document order.
  class Builder {
   public:
    // basic_parser reads these limits from its handler. The largest size_t means no limit of their
    // own, which leaves the input size and the nesting depth as the bounds.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Removes the null entry of a new Document, so that the first value pushed becomes entry 0,
    // the root.
    Builder() { doc_.entries_.clear(); }

    // Room for a text of `size` bytes taken up front: a Document's bytes never outgrow its
    // text, and a message's few values fit the first block, so a short message costs one
    // allocation each instead of one per doubling.
    void Reserve(std::size_t size) {
      doc_.bytes_.reserve(size);
      // Half the size plus one is the most entries a text can hold: [1,2,3] has 7 bytes and 4
      // entries, and 7 / 2 + 1 = 4. The cap keeps one long string from reserving thousands; the
      // vector still grows when needed.
      doc_.entries_.reserve(std::min<std::size_t>(size / 2 + 1, 32));
      open_.reserve(4);
    }

    // The value built; null when no value was completed.
    Document Release() { return doc_.entries_.empty() ? Document() : std::move(doc_); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code&) { return open(Kind::kArray); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_object_begin(boost::system::error_code&) { return open(Kind::kObject); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
      doc_.bytes_.append(s.data(), s.size());
      return true;
    }
    bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
      doc_.bytes_.append(s.data(), s.size());
      // `n` is the length of the whole key, while `s` is only its last piece. A key arriving as
      // "a" and "bc" onto 10 stored bytes ends at 13, and 13 - 3 gives its start, 10.
      keyOffset_ = static_cast<uint32_t>(doc_.bytes_.size() - n);
      keyLength_ = static_cast<uint32_t>(n);
      return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
      doc_.bytes_.append(s.data(), s.size());
      return true;
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
      doc_.bytes_.append(s.data(), s.size());
      // As with keys, `n` covers all the parts, which lie in one run at the end of the bytes.
      return scalar(Kind::kString, false, n);
    }

    // Numbers are kept as their literal text; Boost's own conversion is not used because
    // 1.81 does not round every double correctly and turns -0 into an integer.
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
      doc_.bytes_.append(s.data(), s.size());
      // The number callbacks get the last piece without a total, so the length of the earlier
      // pieces has to be summed here.
      numberLength_ += s.size();
      return true;
    }
    bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code&) {
      return number(s);
    }
    bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code&) {
      return number(s);
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
      return number(s);
    }

    bool on_bool(bool b, boost::system::error_code&) { return scalar(Kind::kBool, b, 0); }
    bool on_null(boost::system::error_code&) { return scalar(Kind::kNull, false, 0); }

    // ParseOptions leaves comments disallowed; these two are here because the parser's handler
    // interface asks for them.
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

   private:
    bool number(boost::json::string_view last) {
      doc_.bytes_.append(last.data(), last.size());
      const std::size_t n = numberLength_ + last.size();
      // Without this reset the next number's text would reach back into the bytes before it.
      numberLength_ = 0;
      return scalar(Kind::kNumber, false, n);
    }

    // Appends the entry of a value whose text is the last `textLength` bytes.
    void push(Kind kind, bool b, std::size_t textLength) {
      Entry e{};
      e.kind = kind;
      e.boolValue = b;
      e.span = 1;
      // Only a direct child of an object takes the key. In {"a":[1]} the key last read is still
      // "a" when 1 arrives, and the array item must not pick it up.
      if (!open_.empty() && doc_.entries_[open_.back()].kind == Kind::kObject) {
        e.keyOffset = keyOffset_;
        e.keyLength = keyLength_;
      }
      // Containers, booleans and nulls pass a length of 0 and get an empty text.
      e.textOffset = static_cast<uint32_t>(doc_.bytes_.size() - textLength);
      e.textLength = static_cast<uint32_t>(textLength);
      doc_.entries_.push_back(e);
    }
    bool scalar(Kind kind, bool b, std::size_t textLength) {
      push(kind, b, textLength);
      return true;
    }
    bool open(Kind kind) {
      // The entry is pushed before its index goes onto `open_`, so push() looks at the parent's
      // kind and not at the new container's own.
      push(kind, false, 0);
      open_.push_back(static_cast<uint32_t>(doc_.entries_.size() - 1));
      return true;
    }
    bool close() {
      const uint32_t index = open_.back();
      open_.pop_back();
      // Everything appended since the container opened lies inside it. For an array at index 1
      // holding two numbers the size is now 4, so its span is 3; an empty container keeps 1.
      doc_.entries_[index].span = static_cast<uint32_t>(doc_.entries_.size() - index);
      return true;
    }

    Document doc_;
    std::vector<uint32_t> open_;  // indices of the containers not yet closed
    // The key waiting for its value. One slot is enough even with nesting, because a container
    // takes its own key on opening, before any key inside it is read.
    uint32_t keyOffset_ = 0;
    uint32_t keyLength_ = 0;
    std::size_t numberLength_ = 0;
  };
};

// A default Document is the JSON value null, with one entry rather than none, because kind() and
// the walks read entry 0 unconditionally.
Document::Document() : entries_{Entry{Kind::kNull, false, 1, 0, 0, 0, 0}} {}

Document::Kind Document::kind() const { return entries_.front().kind; }

std::expected<Document, std::string> Parse(std::string_view text) {
  // Checked before parsing, because the Builder narrows offsets and lengths to uint32_t without a
  // check of its own.
  if (text.size() >= kMaxInput) return std::unexpected("json: text too large");
  boost::json::basic_parser<DocumentAccess::Builder> parser(ParseOptions());
  parser.handler().Reserve(text.size());
  boost::system::error_code ec;
  // `false` says that no more input follows, so a value cut short, or an empty text, is an error
  // here instead of a pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(SyntaxError(ec));
  // The parser stops after the value and the white space that follows it.
  if (used != text.size()) {
    return std::unexpected("json: invalid character after top-level value");
  }
  return parser.handler().Release();
}

struct FirstValueParser::Impl {
  // A larger bound is cut down to kMaxInput, which keeps the 32-bit offsets valid for streamed
  // input too.
  explicit Impl(std::size_t max) : parser(ParseOptions()), maxBytes(std::min(max, kMaxInput)) {}

  boost::json::basic_parser<DocumentAccess::Builder> parser;
  std::size_t maxBytes;
  std::size_t used = 0;
  bool done = false;
  // Once set, it is repeated by each later Write and Finish, and the parser is not touched again.
  std::optional<std::string> error;
};

FirstValueParser::FirstValueParser(std::size_t maxBytes)
    : impl_(std::make_unique<Impl>(maxBytes)) {}

FirstValueParser::~FirstValueParser() = default;

// Returns how many bytes of `chunk` were taken. It can be fewer than given when the value ends
// inside the chunk; the rest is still the caller's.
std::expected<std::size_t, std::string> FirstValueParser::Write(std::string_view chunk) {
  Impl& s = *impl_;
  if (s.error) return std::unexpected(*s.error);
  // Zero means that the value was already complete or that the chunk was empty; Done() tells
  // which.
  if (s.done || chunk.empty()) return 0;
  // `used` never passes `maxBytes`, since at most `room` bytes are fed each time, so this cannot
  // wrap.
  const std::size_t room = s.maxBytes - s.used;
  // With a bound of 10 and 8 bytes used, a chunk of 5 is fed only 2. If the value ends within
  // those the call succeeds; otherwise it fails as too large.
  const std::size_t fed = std::min(chunk.size(), room);
  boost::system::error_code ec;
  // `true` says that more may follow, so stopping in the middle of a value is not an error.
  const std::size_t n = s.parser.write_some(true, chunk.data(), fed, ec);
  if (ec) {
    s.error = SyntaxError(ec);
    return std::unexpected(*s.error);
  }
  s.used += n;
  // Tested before the bound, so bytes that follow a complete value do not count against it.
  if (s.parser.done()) {
    s.done = true;
    return n;
  }
  // The parser took every byte fed; bytes beyond the bound are left over, unfed.
  if (fed < chunk.size()) {
    s.error = std::string(kTooLarge);
    return std::unexpected(*s.error);
  }
  return n;
}

std::expected<void, std::string> FirstValueParser::Finish() {
  Impl& s = *impl_;
  if (s.error) return std::unexpected(*s.error);
  if (s.done) return {};
  boost::system::error_code ec;
  // An empty last write tells the parser that the input is over. A top-level 12 could have gone on
  // with more digits and is complete only now, while "[1," fails as incomplete.
  s.parser.write_some(false, nullptr, 0, ec);
  if (ec) {
    s.error = SyntaxError(ec);
    return std::unexpected(*s.error);
  }
  s.done = true;
  return {};
}

bool FirstValueParser::Done() const { return impl_->done; }

std::size_t FirstValueParser::BytesUsed() const { return impl_->used; }

// To be called once Done() is true: a container still open has a span of 1, which would hide its
// children.
Document FirstValueParser::Release() { return impl_->parser.handler().Release(); }

namespace {

// Goes by spelling, not value: 1.0 and 1e2 do not count as integers.
bool IsIntegerLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

// The decimal order of magnitude of a non-zero JSON number literal (1.5e3 -> 3, 0.02 -> -2),
// saturated far outside the double range; used only to tell underflow from overflow.
long long OrderOfMagnitude(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  const std::size_t e = literal.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Capping at each step keeps an exponent of any number of digits from overflowing, while
      // leaving it far beyond what a double can hold.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
    literal = literal.substr(0, e);
  }
  const std::size_t point = literal.find('.');
  const std::string_view whole = literal.substr(0, point);
  const std::size_t firstWhole = whole.find_first_not_of('0');
  if (firstWhole != std::string_view::npos) {
    // For 250e-3 the whole part has three digits and the exponent is -3, giving -3 + 3 - 1 = -1,
    // the order of 0.25.
    return exponent + static_cast<long long>(whole.size() - firstWhole) - 1;
  }
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : literal.substr(point + 1);
  const std::size_t firstFraction = fraction.find_first_not_of('0');
  if (firstFraction == std::string_view::npos) return 0;  // zero
  // For 0.02e5 one zero comes before the first non-zero digit of the fraction, giving 5 - 1 - 1 =
  // 3, the order of 2000.
  return exponent - static_cast<long long>(firstFraction) - 1;
}

// The double nearest to `literal`; nothing when it lies beyond the double range. Values too
// small for a double become zero: RFC 8259 section 6 leaves range and precision to the
// implementation, and underflow loses only precision, while an overflowing number has no
// double near it at all.
std::optional<double> ToDouble(std::string_view literal) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc()) return d;
  // from_chars reports the same code for too large and too small. The order of 1e-400 is -400, so
  // it becomes zero; that of 1e400 is 400, so there is no result.
  if (ec == std::errc::result_out_of_range && OrderOfMagnitude(literal) < 0) {
    return literal.front() == '-' ? -0.0 : 0.0;
  }
  return std::nullopt;
}

void AddNumberError(std::string_view literal, std::string_view field, detail::Errors& errors) {
  std::string message = "json: cannot unmarshal number ";
  message.append(literal);
  message.append(field.empty() ? " into value" : " into field ");
  message.append(field);
  message.append(" of type float64");
  errors.Add(std::move(message));
}

std::string ValidText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8::AppendValid(out, bytes);
  return out;
}

// A number without a double becomes null and adds an error, and the conversion goes on. `field` is
// passed down unchanged, so an error deep inside names the outer field.
boost::json::value Untyped(detail::Node node, Numbers numbers, std::string_view field,
                           detail::Errors& errors) {
  const auto& entry = DocumentAccess::EntryAt(node);
  switch (entry.kind) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return entry.boolValue;
    case Kind::kString:
      return boost::json::value(ValidText(DocumentAccess::Text(node)));
    case Kind::kNumber: {
      const std::string_view literal = DocumentAccess::Text(node);
      // "-0" is left to the double conversion, because an integer zero would lose the sign.
      if (numbers == Numbers::kExactIntegers && IsIntegerLiteral(literal) && literal != "-0") {
        const char* first = literal.data();
        const char* last = first + literal.size();
        int64_t i = 0;
        // Signed is tried first, then unsigned: 9223372036854775808 fits only uint64_t.
        // 18446744073709551616 fits neither and becomes a double, as does a negative number below
        // the int64_t range.
        if (std::from_chars(first, last, i).ec == std::errc()) return i;
        uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) return u;
      }
      if (const auto d = ToDouble(literal)) return *d;
      AddNumberError(literal, field, errors);
      return nullptr;
    }
    case Kind::kArray: {
      boost::json::array array;
      std::size_t items = 0;
      // A first pass only counts, stepping over nested values by their spans, so that the array is
      // allocated once.
      DocumentAccess::ForEachChild(node, [&](detail::Node) { ++items; });
      array.reserve(items);
      DocumentAccess::ForEachChild(
          node, [&](detail::Node item) { array.push_back(Untyped(item, numbers, field, errors)); });
      return array;
    }
    case Kind::kObject: {
      boost::json::object object;
      DocumentAccess::ForEachChild(node, [&](detail::Node member) {
        // For a repeated key the last value counts.
        object.insert_or_assign(ValidText(DocumentAccess::Key(member)),
                                Untyped(member, numbers, field, errors));
      });
      return object;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<boost::json::value, std::string> ToValue(const Document& doc, Numbers numbers) {
  detail::Errors errors;
  boost::json::value v = Untyped(detail::Root(doc), numbers, "", errors);
  // The value built so far holds null where a number failed, so it is dropped rather than
  // returned.
  if (errors.first) return std::unexpected(std::move(*errors.first));
  return v;
}

bool NumbersInRange(const Document& doc) {
  const std::size_t n = DocumentAccess::Size(doc);
  for (uint32_t i = 0; i < n; ++i) {
    const detail::Node at{&doc, i};
    if (DocumentAccess::EntryAt(at).kind == Kind::kNumber && !ToDouble(DocumentAccess::Text(at))) {
      return false;
    }
  }
  return true;
}

// Each item is a copy that does not depend on `doc`. A value that is not an array gives an empty
// result, just like an empty array.
std::vector<Document> Items(const Document& doc) {
  std::vector<Document> items;
  const detail::Node root{&doc, 0};
  if (DocumentAccess::EntryAt(root).kind != Kind::kArray) return items;
  std::size_t count = 0;
  DocumentAccess::ForEachChild(root, [&](detail::Node) { ++count; });
  items.reserve(count);
  DocumentAccess::ForEachChild(
      root, [&](detail::Node item) { items.push_back(DocumentAccess::Copy(item)); });
  return items;
}

// Looks at the top level only and compares the stored bytes exactly, with no case folding, unlike
// EqualFold.
bool HasMember(const Document& doc, std::string_view key) {
  const detail::Node root{&doc, 0};
  if (DocumentAccess::EntryAt(root).kind != Kind::kObject) return false;
  bool found = false;
  DocumentAccess::ForEachChild(root, [&](detail::Node member) {
    found = found || DocumentAccess::Key(member) == key;
  });
  return found;
}

namespace detail {

// A Node is only a pointer and an index, so `doc` must outlive it and the nodes reached from it.
Node Root(const Document& doc) { return Node{&doc, 0}; }

Document::Kind KindOf(Node node) { return DocumentAccess::EntryAt(node).kind; }

// Keys are passed as stored, without UTF-8 validation, and a repeated key is visited each time it
// occurs, in document order.
void ForEachMember(Node node, const std::function<void(std::string_view, Node)>& visit) {
  DocumentAccess::ForEachChild(node,
                               [&](Node member) { visit(DocumentAccess::Key(member), member); });
}

// A number where the field tags wants a list gives "json: cannot unmarshal number into field tags
// of type []string".
void AddTypeError(Node node, std::string_view field, std::string_view type, Errors& errors) {
  std::string message = "json: cannot unmarshal ";
  message.append(KindName(KindOf(node)));
  if (field.empty()) {
    message.append(" into value");
  } else {
    message.append(" into field ");
    message.append(field);
  }
  message.append(" of type ");
  message.append(type);
  errors.Add(std::move(message));
}

// Takes `fieldKey` byte by byte while `i` moves through `key` by one, two or three bytes, so equal
// keys may differ in length. Apart from the two special letters only ASCII is folded.
bool EqualFold(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0;
  for (char want : fieldKey) {
    if (i >= key.size()) return false;
    const char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want - 'A' + 'a') : want;
    const char c = key[i];
    if (c == lower || (lower >= 'a' && lower <= 'z' && c == lower - 'a' + 'A')) {
      ++i;
      continue;
    }
    // U+017F LATIN SMALL LETTER LONG S folds to "s", U+212A KELVIN SIGN to "k".
    const std::string_view rest = key.substr(i);
    if (lower == 's' && rest.starts_with("\xc5\xbf")) {
      i += 2;
      continue;
    }
    if (lower == 'k' && rest.starts_with("\xe2\x84\xaa")) {
      // The Kelvin sign is three bytes in UTF-8. Followed by "ey" it matches "key", with `i` going
      // 3, 4, 5.
      i += 3;
      continue;
    }
    return false;
  }
  // Bytes left over in `key` mean no match: "names" is not "name".
  return i == key.size();
}

// A null leaves `out` as it was, so a default set by the caller survives. A wrong type leaves it
// too, but records an error.
void BindValue(Node node, std::string_view field, std::string& out, Errors& errors) {
  switch (KindOf(node)) {
    case Kind::kNull:
      return;
    case Kind::kString:
      out.clear();
      utf8::AppendValid(out, DocumentAccess::Text(node));
      return;
    default:
      AddTypeError(node, field, "string", errors);
  }
}

void BindValue(Node node, std::string_view field, std::vector<std::string>& out, Errors& errors) {
  switch (KindOf(node)) {
    case Kind::kNull:
      // Unlike the single string above, null here empties the list.
      out.clear();
      return;
    case Kind::kArray:
      out.clear();
      DocumentAccess::ForEachChild(node, [&](Node item) {
        // The string is added before it is bound, so an item that is null or of the wrong type
        // still holds its place: ["a",null,1] gives "a" and two empty strings, with an error for
        // the 1.
        std::string& text = out.emplace_back();
        BindValue(item, field, text, errors);
      });
      return;
    default:
      AddTypeError(node, field, "[]string", errors);
  }
}

void BindValue(Node node, std::string_view field, boost::json::value& out, Numbers numbers,
               Errors& errors) {
  out = Untyped(node, numbers, field, errors);
}

// A JSON null makes `out` hold a null value and not nullopt, so a caller that starts with nullopt
// can tell a null member from an absent one.
void BindValue(Node node, std::string_view field, std::optional<boost::json::value>& out,
               Numbers numbers, Errors& errors) {
  out = Untyped(node, numbers, field, errors);
}

// Copies without converting, so it records no errors; a number out of range stays in the copy
// until NumbersInRange or ToValue meets it.
void BindValue(Node node, std::string_view, std::optional<Document>& out, Errors&) {
  out = DocumentAccess::Copy(node);
}

}  // namespace detail

}  // namespace tarnwick::json
