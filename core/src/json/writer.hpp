#pragma once
// Compact JSON output (no spaces, no line breaks) in the order the caller gives. Commas are placed by the
// writer; the caller opens and closes containers and names members.
#include "json/value.hpp"

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  // Escaped as JSON needs; a byte sequence that is not UTF-8 is written as U+FFFD, so the output is always
  // valid JSON whatever the text came from.
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  // Shortest decimal text that reads back as the same double; null when the value is not finite.
  Writer& number(double d);
  // A number already in JSON form, written as it stands (kept numbers of a `Value`); text that is not a JSON
  // number is written as null rather than breaking the output.
  Writer& raw_number(std::string_view text);
  Writer& value(Value const& v);

  std::string const& text() const& { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Whether `text` is exactly one JSON number.
bool is_number_text(std::string_view text);

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

}  // namespace corvelle::json
