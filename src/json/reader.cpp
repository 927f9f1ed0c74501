#include "json/reader.h"

namespace tarnwick::json {

class DocumentAccess {};

Document::Document() : entries_{Entry{Kind::Null, false, 1, 0, 0, 0, 0}} {}
Document::Kind Document::kind() const { return entries_.front().kind; }

std::expected<Document, std::string> Parse(std::string_view) {
  return std::unexpected("json: not implemented");
}

struct FirstValueParser::Impl {};
FirstValueParser::FirstValueParser(std::size_t) : impl_(std::make_unique<Impl>()) {}
FirstValueParser::~FirstValueParser() = default;
std::expected<std::size_t, std::string> FirstValueParser::Write(std::string_view) {
  return std::unexpected("json: not implemented");
}
std::expected<void, std::string> FirstValueParser::Finish() {
  return std::unexpected("json: not implemented");
}
bool FirstValueParser::Done() const { return false; }
std::size_t FirstValueParser::BytesUsed() const { return 0; }
Document FirstValueParser::Release() { return {}; }

std::expected<boost::json::value, std::string> ToValue(const Document&, Numbers) {
  return std::unexpected("json: not implemented");
}

namespace detail {
Document::Kind KindOf(Node node) { return Document::Kind::Null; }
void ForEachMember(Node, const std::function<void(std::string_view, Node)>&) {}
void AddTypeError(Node, std::string_view, std::string_view, Errors&) {}
bool EqualFold(std::string_view, std::string_view) { return false; }
void BindValue(Node, std::string_view, std::string&, Errors&) {}
void BindValue(Node, std::string_view, std::vector<std::string>&, Errors&) {}
void BindValue(Node, std::string_view, boost::json::value&, Numbers, Errors&) {}
void BindValue(Node, std::string_view, std::optional<boost::json::value>&, Numbers, Errors&) {}
void BindValue(Node, std::string_view, std::optional<Document>&, Errors&) {}
Node Root(const Document& doc) { return Node{&doc, 0}; }
}  // namespace detail

}  // namespace tarnwick::json
