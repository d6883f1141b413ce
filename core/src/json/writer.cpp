/*
 * Builds JSON text by appending to one string, with a stack that holds one flag per open
 * container. Every value and key goes through before_value(), which decides whether a comma is
 * due, so the other methods never place one themselves. Inside an object the caller must alternate
 * key() and one value, and must match each begin with its end; nothing here checks this. A stored
 * Value is written by visiting its variant and calling the same public methods.
 */
#include "json/writer.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cmath>

namespace corvelle::json {

bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone: for "012" the scan stops after the zero, and the final length
  // test refuses the text.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // Trailing characters, even a space, make the text fail; an empty text has already failed at the
  // first digit test.
  return i == t.size();
}

void append_quoted(std::string& out, std::string_view s) {
  static char const hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      auto n = util::utf8::decode_at(s, i, cp);
      // A length of 0 means no valid sequence starts here; otherwise n bytes are copied unchanged,
      // so valid non-ASCII text is not escaped.
      if (n == 0) {
        // One U+FFFD per stray byte, unlike util::utf8::repair (one per maximal invalid subpart): texts keep
        // the form this writer has always given them, and valid JSON is all it promises.
        out += util::utf8::replacement;
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::before_value() {
  // A value that follows its key needs no comma, since key() has already placed the one for the
  // whole member. In {"a":1,"b":2} the comma comes from key("b"), and the 2 merely clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level the stack is empty and no separator is written, so two values in a row would
  // run together.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  // Must run before the push: the comma belongs to the enclosing container, whose flag is still on
  // top.
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // Uncovers the parent's flag, which the matching begin already set to false, so the next sibling
  // gets its comma. The stack must not be empty here.
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double d) {
  // Handed over before before_value() runs, because null() calls it too; running it twice would
  // put two commas in an array, or one between a key and its null.
  if (!std::isfinite(d)) return null();
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::raw_number(std::string_view text) {
  if (!is_number_text(text)) return null();
  before_value();
  out_.append(text);
  return *this;
}

Writer& Writer::value(Value const& v) {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) { w.null(); }
    void operator()(bool b) { w.boolean(b); }
    void operator()(Value::Number const& n) { w.raw_number(n.text); }
    void operator()(std::string const& s) { w.string(s); }
    void operator()(Value::Array const& a) {
      w.begin_array();
      // Nested values come back through value(), so the recursion is as deep as the data.
      for (auto const& e : a) w.value(e);
      w.end_array();
    }
    void operator()(Value::Object const& o) {
      w.begin_object();
      for (auto const& [k, e] : o) {
        w.key(k);
        w.value(e);
      }
      w.end_object();
    }
  };
  std::visit(Visit{*this}, v.data());
  return *this;
}

}  // namespace corvelle::json
