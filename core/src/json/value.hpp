#pragma once
// An owned JSON value for members that are kept and written back unchanged: numbers keep the text they were
// read with (so integers of any size survive a round trip exactly), objects hold their members ordered by
// key (plain byte order), and a repeated key keeps its last value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvelle::json {

class Value {
 public:
  // A JSON number as text: either as it was read, or as the writer prints a number made here.
  struct Number {
    std::string text;
    friend bool operator==(Number const&, Number const&) = default;
  };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  using Data = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(char const* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(Number n) : data_(std::move(n)) {}

  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  // Shortest text that reads back as the same double; a value that is not finite becomes null.
  static Value number(double d);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  std::string const* as_string() const { return std::get_if<std::string>(&data_); }
  bool const* as_bool() const { return std::get_if<bool>(&data_); }
  Number const* as_number() const { return std::get_if<Number>(&data_); }
  Array const* as_array() const { return std::get_if<Array>(&data_); }
  Object const* as_object() const { return std::get_if<Object>(&data_); }
  // The value when it is a number without fraction or exponent that fits a signed 64-bit integer.
  std::optional<std::int64_t> as_int64() const;

  Data const& data() const { return data_; }
  Data& data() { return data_; }

  friend bool operator==(Value const& a, Value const& b) { return a.data_ == b.data_; }

 private:
  Data data_;
};

}  // namespace corvelle::json
