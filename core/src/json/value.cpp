/*
 * Makes number values from machine numbers and reads them back. Each factory formats into a local
 * buffer and stores the text, the same form a parsed number has.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>

namespace corvelle::json {

Value Value::integer(std::int64_t i) {
  // The longest result, "-9223372036854775808", takes 20 characters, so to_chars can't run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return Value(Number{std::string(buf, r.ptr)});
}

Value Value::unsigned_integer(std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  return Value(Number{std::string(buf, r.ptr)});
}

Value Value::number(double d) {
  if (!std::isfinite(d)) return Value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return Value(Number{std::string(buf, r.ptr)});
}

std::optional<std::int64_t> Value::as_int64() const {
  auto n = as_number();
  if (!n) return std::nullopt;
  std::int64_t out = 0;
  auto const* first = n->text.data();
  auto const* last = first + n->text.size();
  auto r = std::from_chars(first, last, out);
  // Both tests are needed: "12.0" parses as 12 without an error but stops at the dot, so it yields
  // nothing.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return out;
}

}  // namespace corvelle::json
