#pragma once
// The one rule by which every command reads its argument record from the page's JSON: an object is required
// (null reads as an empty object; anything else is "arguments must be an object"), keys are matched exactly,
// unknown keys are skipped, a known key twice or of the wrong JSON type (null included) is refused with the
// reader's text, a missing required key too.
#include "handle/errors.hpp"
#include "json/record.hpp"

#include <optional>
#include <string_view>

namespace corvelle::commands {

// An optional argument: absent when the key is missing, never null (null is a wrong type like any other).
template <class T>
struct Arg {
  std::optional<T> value;
};

inline core::CoreError invalid_args_from(json::ReadError const& e) { return invalid_args(e.text); }

template <class R>
boost::system::result<R, core::CoreError> read_args(std::string_view args_json) {
  auto doc = json::parse(args_json);
  if (!doc) return invalid_args("arguments must be an object");
  auto root = doc->root();
  if (root.kind() == json::Kind::null) {
    auto empty = json::read<R>(std::string_view("{}"));
    if (!empty) return invalid_args_from(empty.error());
    return std::move(*empty);
  }
  if (root.kind() != json::Kind::object) return invalid_args("arguments must be an object");
  auto r = json::read<R>(root);
  if (!r) return invalid_args_from(r.error());
  return std::move(*r);
}

}  // namespace corvelle::commands

namespace corvelle::json {
template <class T>
struct Codec<commands::Arg<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Fault read(NodeRef n, commands::Arg<T>& out) {
    T v{};
    if (auto f = Codec<T>::read(n, v)) return f;
    out.value = std::move(v);
    return {};
  }
  static void write(Writer& w, commands::Arg<T> const& v) {
    if (v.value) Codec<T>::write(w, *v.value);
    else w.null();
  }
};
}  // namespace corvelle::json
