/*
 * Holds the non-template half of record reading: the wording of faults, the checks behind the
 * number codecs, and the copy of a node tree into an owned Value. The header's templates walk the
 * nodes and call in here; an empty Fault means the value was read, otherwise it carries a
 * ReadError made by one of the builders below. Text quoted from the input passes through cut()
 * first, so a huge key or string can't swell a fault.
 */
#include "json/record.hpp"

#include <cmath>
#include <limits>

namespace corvelle::json {

namespace {

// Long texts are cut in fault descriptions: a fault text goes into log lines and messages.
std::string cut(std::string_view s) {
  constexpr std::size_t limit = 64;
  if (s.size() <= limit) return std::string(s);
  // The text is longer than the limit here, so s[n] is readable. If a three-byte character fills
  // bytes 63 to 65, s[64] is a continuation byte, n steps back to 63, and the character is dropped
  // whole.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole UTF-8 sequences only
  return std::string(s.substr(0, n)) + "…";
}

bool integer_form(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

std::string unexpected(NodeRef n) {
  switch (n.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return n.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return (integer_form(n.text()) ? "integer `" : "floating point `") + cut(n.text()) + "`";
    case Kind::string: {
      std::string out = "string ";
      // Cut before quoting, so the limit counts input bytes and can't split an escape sequence.
      append_quoted(out, cut(n.text()));
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// Decimal magnitude of a JSON number's first significant digit (0 for 1..9, -1 for 0.1..0.9, ...),
// saturated; used only to tell an overflow from an underflow.
long long magnitude(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  auto e = t.find_first_of("eE");
  auto mantissa = t.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool negative = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) negative = t[k++] == '-';
    for (; k < t.size(); ++k) {
      // Digits stop counting once the exponent reaches 1'000'000'000, which keeps it below ten
      // billion and far from overflowing, however many digits follow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  auto dot = mantissa.find('.');
  auto whole = mantissa.substr(0, dot);
  auto first = whole.find_first_not_of('0');
  // For "12e400" this gives 400 + 2 - 0 - 1 = 401.
  if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first) - 1;
  // A mantissa of zeros has no significant digit; the lowest value puts it on the underflow side
  // whatever its exponent says.
  if (dot == std::string_view::npos) return std::numeric_limits<long long>::min();
  auto frac = mantissa.substr(dot + 1);
  auto nz = frac.find_first_not_of('0');
  if (nz == std::string_view::npos) return std::numeric_limits<long long>::min();
  // For "0.001e-400", nz is 2 and the result is -400 - 2 - 1 = -403.
  return exponent - static_cast<long long>(nz) - 1;
}

}  // namespace

ReadError invalid_type(NodeRef found, std::string_view expected) {
  return ReadError{"invalid type: " + unexpected(found) + ", expected " + std::string(expected)};
}

ReadError invalid_value(NodeRef found, std::string_view expected) {
  return ReadError{"invalid value: " + unexpected(found) + ", expected " + std::string(expected)};
}

ReadError missing_field(std::string_view key) { return ReadError{"missing field `" + cut(key) + "`"}; }

ReadError duplicate_field(std::string_view key) { return ReadError{"duplicate field `" + cut(key) + "`"}; }

ReadError invalid_length(std::size_t found, std::string_view expected) {
  return ReadError{"invalid length " + std::to_string(found) + ", expected " + std::string(expected)};
}

namespace detail {

Fault check_integer(NodeRef n, std::string_view expected) {
  // The test is on spelling, not value: 1.0 and 1e3 are refused although they are whole. Range is
  // left to the caller, whose from_chars reports a misfit as an invalid value.
  if (n.kind() != Kind::number || !integer_form(n.text())) return invalid_type(n, expected);
  return {};
}

Fault read_double(NodeRef n, double& out) {
  if (n.kind() != Kind::number) return invalid_type(n, "f64");
  auto t = n.text();
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars gives the same error for both directions and leaves `out` unmodified, so the
  // direction is worked out from the text and `out` is set here.
  if (r.ec == std::errc::result_out_of_range) {
    // Like any IEEE conversion: too large becomes an infinity, too small a zero. Writers print a number that
    // is not finite as null.
    bool negative = !t.empty() && t[0] == '-';
    if (magnitude(t) > 0) {
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
      // The sign is kept, so "-1e-400" reads as -0.0.
      out = negative ? -0.0 : 0.0;
    }
    return {};
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return invalid_type(n, "f64");
  return {};
}

}  // namespace detail

Value to_value(NodeRef n) {
  switch (n.kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(n.boolean());
    case Kind::number: return Value(Value::Number{std::string(n.text())});
    case Kind::string: return Value(std::string(n.text()));
    case Kind::array: {
      Value::Array a;
      a.reserve(n.size());
      for (NodeRef e : n) a.push_back(to_value(e));
      return Value(std::move(a));
    }
    case Kind::object: {
      Value::Object o;
      for (NodeRef m : n) o.insert_or_assign(std::string(m.key()), to_value(m));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace corvelle::json
