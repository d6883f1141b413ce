#include "json/document.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace corvelle::json {

// ---- NodeRef ----

NodeRef::iterator& NodeRef::iterator::operator++() {
  index_ = doc_->nodes_[index_].end;
  return *this;
}

Kind NodeRef::kind() const { return doc_->nodes_[index_].kind; }
bool NodeRef::boolean() const { return doc_->nodes_[index_].flag; }

std::string_view NodeRef::text() const {
  auto const& n = doc_->nodes_[index_];
  return std::string_view(doc_->chars_).substr(n.text_offset, n.text_size);
}

std::string_view NodeRef::key() const {
  auto const& n = doc_->nodes_[index_];
  return std::string_view(doc_->chars_).substr(n.key_offset, n.key_size);
}

std::size_t NodeRef::size() const { return doc_->nodes_[index_].size; }

NodeRef::iterator NodeRef::begin() const { return iterator(doc_, index_ + 1); }
NodeRef::iterator NodeRef::end() const { return iterator(doc_, doc_->nodes_[index_].end); }

// ---- building from the parser's events ----

class Builder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  Document doc;
  std::vector<std::uint32_t> open;  // containers not closed yet, innermost last
  bool in_text = false;             // inside a string or key that came in parts

  Kind innermost() const { return doc.nodes_[open.back()].kind; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    open.push_back(add(Kind::array));
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    open.push_back(add(Kind::object));
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  bool on_string_part(string_view s, std::size_t n, error_code&) {
    text_part(s, n);
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code&) {
    text_part(s, n);
    in_text = false;
    auto i = add(Kind::string);
    set_text(i, text_start_);
    return true;
  }
  bool on_key_part(string_view s, std::size_t n, error_code&) {
    text_part(s, n);
    return true;
  }
  bool on_key(string_view s, std::size_t n, error_code&) {
    text_part(s, n);
    in_text = false;
    key_offset_ = text_start_;
    key_size_ = static_cast<std::uint32_t>(doc.chars_.size() - text_start_);
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    if (!in_number_) {
      in_number_ = true;
      number_start_ = static_cast<std::uint32_t>(doc.chars_.size());
    }
    doc.chars_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }

  bool on_bool(bool b, error_code&) {
    auto i = add(Kind::boolean);
    doc.nodes_[i].flag = b;
    return true;
  }
  bool on_null(error_code&) {
    add(Kind::null);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  std::uint32_t add(Kind kind) {
    auto index = static_cast<std::uint32_t>(doc.nodes_.size());
    Document::Node n;
    n.kind = kind;
    n.end = index + 1;
    if (!open.empty()) {
      auto& parent = doc.nodes_[open.back()];
      ++parent.size;
      if (parent.kind == Kind::object) {
        n.key_offset = key_offset_;
        n.key_size = key_size_;
      }
    }
    doc.nodes_.push_back(n);
    return index;
  }

  bool close() {
    doc.nodes_[open.back()].end = static_cast<std::uint32_t>(doc.nodes_.size());
    open.pop_back();
    return true;
  }

  // The parser reports a string as parts whose second argument is the size so far; the first part has
  // that size equal to its own.
  void text_part(string_view s, std::size_t n) {
    if (n == s.size()) text_start_ = static_cast<std::uint32_t>(doc.chars_.size());
    in_text = true;
    doc.chars_.append(s.data(), s.size());
  }

  void set_text(std::uint32_t index, std::uint32_t start) {
    auto& n = doc.nodes_[index];
    n.text_offset = start;
    n.text_size = static_cast<std::uint32_t>(doc.chars_.size() - start);
  }

  bool number(string_view rest) {
    if (!in_number_) number_start_ = static_cast<std::uint32_t>(doc.chars_.size());
    in_number_ = false;
    doc.chars_.append(rest.data(), rest.size());
    auto i = add(Kind::number);
    set_text(i, number_start_);
    return true;
  }

  std::uint32_t text_start_ = 0;
  std::uint32_t key_offset_ = 0, key_size_ = 0;
  bool in_number_ = false;
  std::uint32_t number_start_ = 0;
};

namespace {

// Offsets inside a Document are 32-bit; a text this large is no reply of any service we talk to.
constexpr std::uint64_t max_text = std::numeric_limits<std::uint32_t>::max() - 16;

boost::json::parse_options options(ParseOptions const& given) {
  boost::json::parse_options o;
  o.max_depth = 128;
  o.allow_invalid_utf8 = given.allow_invalid_utf8;
  return o;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Parser::Impl {
  explicit Impl(ParseOptions const& given) : parser(options(given)) {}
  boost::json::basic_parser<Builder> parser;
  Fault fault;
  std::uint64_t fed = 0;
  std::uint64_t line = 1, column = 1;  // of the next byte
  bool finished = false;
  // The last bytes fed (at most 6): what the parser may still hold unchecked when a piece ends, an unfinished
  // UTF-8 sequence or a \u escape.
  std::string tail;

  void keep_tail(std::string_view piece) {
    constexpr std::size_t keep = 6;
    if (piece.size() >= keep) {
      tail.assign(piece.substr(piece.size() - keep));
    } else {
      tail.append(piece);
      if (tail.size() > keep) tail.erase(0, tail.size() - keep);
    }
  }

  // The bytes at the end of the text so far from the lead byte of a UTF-8 sequence the parser still holds,
  // waiting for the rest before it checks the sequence, or 0. The parser reports a bad sequence at its lead
  // byte, but at the start of the piece that completes it when the lead byte came in an earlier piece.
  std::size_t unfinished_utf8() const {
    for (std::size_t back = std::min<std::size_t>(tail.size(), 3); back > 0; --back) {
      auto lead = static_cast<unsigned char>(tail[tail.size() - back]);
      std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length > back) return back;
    }
    return 0;
  }

  void advance(std::string_view consumed) {
    for (char c : consumed) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
  }

  void fail_here(std::string text) {
    text += " at line " + std::to_string(line) + " column " + std::to_string(column);
    fault = ReadError{std::move(text)};
  }

  std::string eof_text() const {
    auto const& h = parser.handler();
    if (h.in_text) return "EOF while parsing a string";
    if (h.open.empty()) return "EOF while parsing a value";
    return h.innermost() == Kind::object ? "EOF while parsing an object" : "EOF while parsing a list";
  }

  std::string describe(boost::system::error_code const& ec, std::string_view rest) const {
    namespace je = boost::json;
    if (ec == je::error::incomplete) return eof_text();
    if (ec == je::error::too_deep) return "recursion limit exceeded";
    if (ec == je::error::exponent_overflow) return "number out of range";
    if (ec == je::error::expected_hex_digit || ec == je::error::expected_utf16_escape ||
        ec == je::error::invalid_escape)
      return "invalid escape";
    if (ec == je::error::illegal_leading_surrogate || ec == je::error::illegal_trailing_surrogate)
      return "invalid unicode code point";
    if (rest.empty()) return "invalid JSON";
    auto c = static_cast<unsigned char>(rest.front());
    if (c > 0x20 && c < 0x7f) return std::string("invalid JSON: unexpected `") + char(c) + "`";
    char buf[48];
    std::snprintf(buf, sizeof buf, "invalid JSON: unexpected byte 0x%02X", c);
    return buf;
  }

  void trailing(std::string_view rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (!is_space(rest[i])) {
        advance(rest.substr(0, i));
        fail_here("trailing characters");
        return;
      }
    }
    advance(rest);
  }
};

Parser::Parser() : Parser(ParseOptions{}) {}
Parser::Parser(ParseOptions options) : impl_(std::make_unique<Impl>(options)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

Fault Parser::feed(std::string_view piece) {
  auto& m = *impl_;
  if (m.fault) return m.fault;
  if (m.finished) return ReadError{"the text was already ended"};
  m.fed += piece.size();
  if (m.fed > max_text) {
    m.fault = ReadError{"JSON text too large"};
    return m.fault;
  }
  if (m.parser.done()) {
    m.trailing(piece);
    return m.fault;
  }
  boost::system::error_code ec;
  auto n = m.parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec) {
    // A bad UTF-8 sequence that began in an earlier piece is reported where it began, as with the whole text.
    if (std::size_t held = n == 0 ? m.unfinished_utf8() : 0) {
      m.column -= held;
      m.fail_here(m.describe(ec, std::string_view(m.tail).substr(m.tail.size() - held)));
      return m.fault;
    }
    m.advance(piece.substr(0, n));
    // After a leading surrogate, a \u escape that is not a trailing one is reported as a bad hex digit after its
    // four digits when the parser met it piece by piece; the whole text gives the sound fault at the digits.
    m.keep_tail(piece.substr(0, n));
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (ec == boost::json::error::expected_hex_digit && m.tail.size() == 6 && m.tail.starts_with("\\u") &&
        std::all_of(m.tail.begin() + 2, m.tail.end(), hex)) {
      m.column -= 4;
      m.fail_here("invalid unicode code point");
      return m.fault;
    }
    m.fail_here(m.describe(ec, piece.substr(n)));
    return m.fault;
  }
  m.advance(piece.substr(0, n));
  m.keep_tail(piece.substr(0, n));
  if (n < piece.size()) m.trailing(piece.substr(n));
  return m.fault;
}

Read<Document> Parser::finish() {
  auto& m = *impl_;
  if (m.fault) return *m.fault;
  if (m.finished) return ReadError{"the text was already ended"};
  m.finished = true;
  if (!m.parser.done()) {
    boost::system::error_code ec;
    static char const none[1] = {0};
    m.parser.write_some(false, none, 0, ec);
    if (ec) {
      m.fail_here(m.describe(ec, {}));
      return *m.fault;
    }
    if (!m.parser.done()) {
      m.fail_here(m.eof_text());
      return *m.fault;
    }
  }
  return std::move(m.parser.handler().doc);
}

Read<Document> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Read<Document> parse(std::string_view text, ParseOptions options) {
  Parser p(options);
  if (auto f = p.feed(text)) return *f;
  return p.finish();
}

}  // namespace corvelle::json
