#pragma once
// Strict reading and ordered writing of records declared by a field table.
//
// A record names its JSON form once, as a static member function:
//
//   struct LibraryChannel {
//     std::string slug;
//     std::string name;
//     bool is_default = false;
//     std::optional<LibraryBuild> latest_build;
//     static constexpr auto json_spec() {
//       return json::record<LibraryChannel>("LibraryChannel",
//           json::required("slug", &LibraryChannel::slug),
//           json::defaulted("name", &LibraryChannel::name),          // missing: the member's own default
//           json::defaulted("isDefault", &LibraryChannel::is_default),
//           json::optional("latestBuild", &LibraryChannel::latest_build));  // missing or null: absent
//     }
//   };
//
//   json::Read<LibraryChannel> c = json::read<LibraryChannel>(body);
//   std::string text = json::write(channel);
//
// Reading rules: a record is an object whose keys are matched exactly; keys it does not name are skipped
// whatever they hold; a named key given twice fails. Required fields must be present, defaulted ones keep
// the member's default when missing (null is not a stand-in), optional ones are absent when missing or null.
// A record may also come as an array of its field values in declaration order (a shorter array leaves the
// trailing fields missing, a longer one fails), unless it keeps its unknown members (`json::extra`): those
// come as objects only, and the unknown members land in a key-ordered map where a repeated key keeps its
// last value. Integers must be written without fraction or exponent and fit the member's type.
//
// Writing: one compact object, members in declaration order; an absent optional member is left out (or
// written as null for records declared `.with_absent_as_null()`); kept unknown members follow in key order.
//
// Other value types read and write through `json::Codec<T>`: texts, flags, integers, doubles, vectors,
// maps from text, `json::Value` (any JSON value) and records; a type of its own specialises `Codec`.
#include "json/document.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvelle::json {

// ---- fault texts ----

// "invalid type: string \"5\", expected i64"
ReadError invalid_type(NodeRef found, std::string_view expected);
// "invalid value: integer `300`, expected u8"
ReadError invalid_value(NodeRef found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// "invalid length 3, expected struct LibraryBuild with 7 elements"
ReadError invalid_length(std::size_t found, std::string_view expected);

// Any JSON value as an owned `Value` (numbers keep their text, object members are ordered by key).
Value to_value(NodeRef n);

// ---- value codecs ----

template <class T>
struct Codec;

template <class T>
concept RecordType = requires { T::json_spec(); };

namespace detail {
Fault read_double(NodeRef n, double& out);
// Checks that the node is a number written as an integer; the expected text names the target type.
Fault check_integer(NodeRef n, std::string_view expected);
}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Fault read(NodeRef n, std::string& out) {
    if (n.kind() != Kind::string) return invalid_type(n, expected());
    out.assign(n.text());
    return {};
  }
  static void write(Writer& w, std::string const& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Fault read(NodeRef n, bool& out) {
    if (n.kind() != Kind::boolean) return invalid_type(n, expected());
    out = n.boolean();
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static std::string expected() {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  static Fault read(NodeRef n, T& out) {
    if (auto f = detail::check_integer(n, expected())) return f;
    auto t = n.text();
    if constexpr (std::is_unsigned_v<T>) {
      if (t == "-0") {
        out = 0;
        return {};
      }
    }
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return invalid_value(n, expected());
    return {};
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Fault read(NodeRef n, double& out) { return detail::read_double(n, out); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<Value> {
  static std::string expected() { return "any JSON value"; }
  static Fault read(NodeRef n, Value& out) {
    out = to_value(n);
    return {};
  }
  static void write(Writer& w, Value const& v) { w.value(v); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static std::string expected() { return "a sequence"; }
  static Fault read(NodeRef n, std::vector<T, A>& out) {
    if (n.kind() != Kind::array) return invalid_type(n, expected());
    out.clear();
    out.reserve(n.size());
    for (NodeRef e : n) {
      T item{};
      if (auto f = Codec<T>::read(e, item)) return f;
      out.push_back(std::move(item));
    }
    return {};
  }
  static void write(Writer& w, std::vector<T, A> const& v) {
    w.begin_array();
    for (auto const& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A JSON object with values of one type; a repeated name keeps its last value.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static std::string expected() { return "a map"; }
  static Fault read(NodeRef n, std::map<std::string, T, C, A>& out) {
    if (n.kind() != Kind::object) return invalid_type(n, expected());
    out.clear();
    for (NodeRef m : n) {
      T item{};
      if (auto f = Codec<T>::read(m, item)) return f;
      out.insert_or_assign(std::string(m.key()), std::move(item));
    }
    return {};
  }
  static void write(Writer& w, std::map<std::string, T, C, A> const& v) {
    w.begin_object();
    for (auto const& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---- field tables ----

enum class Presence { required, defaulted, optional };

template <Presence P, class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

// Where a record keeps the members its table does not name.
template <class R>
struct Extra {
  Value::Object R::*member;
};

template <class R, class M>
constexpr Field<Presence::required, R, M> required(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R, class M>
constexpr Field<Presence::defaulted, R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R, class T>
constexpr Field<Presence::optional, R, std::optional<T>> optional(std::string_view key,
                                                                  std::optional<T> R::*member) {
  return {key, member};
}

template <class R>
constexpr Extra<R> extra(Value::Object R::*member) {
  return {member};
}

template <class R, class... F>
struct Spec {
  std::string_view name;
  std::tuple<F...> fields;
  bool absent_as_null = false;

  constexpr Spec with_absent_as_null() const {
    Spec s = *this;
    s.absent_as_null = true;
    return s;
  }
};

template <class R, class... F>
constexpr Spec<R, F...> record(std::string_view name, F... fields) {
  return Spec<R, F...>{name, std::tuple<F...>(fields...)};
}

namespace detail {

template <class F>
struct is_extra : std::false_type {};
template <class R>
struct is_extra<Extra<R>> : std::true_type {};

template <class F>
struct field_traits;
template <Presence P, class R, class M>
struct field_traits<Field<P, R, M>> {
  static constexpr Presence presence = P;
};

template <std::size_t N, class Fn>
constexpr void for_each_index(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
}

template <Presence P, class R, class M>
Fault read_present(Field<P, R, M> const& field, NodeRef n, R& out) {
  if constexpr (P == Presence::optional) {
    using T = typename M::value_type;
    if (n.is_null()) {
      (out.*field.member).reset();
      return {};
    }
    T value{};
    if (auto f = Codec<T>::read(n, value)) return f;
    (out.*field.member) = std::move(value);
    return {};
  } else {
    return Codec<M>::read(n, out.*field.member);
  }
}

template <class R, class... F>
std::string expected_record(Spec<R, F...> const& spec) {
  return "struct " + std::string(spec.name);
}

template <class R, class... F>
Fault read_record(NodeRef n, R& out, Spec<R, F...> const& spec) {
  constexpr std::size_t N = sizeof...(F);
  constexpr bool keeps_extra = (false || ... || is_extra<F>::value);

  if (n.kind() == Kind::object) {
    std::array<bool, N> seen{};
    for (NodeRef m : n) {
      auto key = m.key();
      bool named = false;
      Fault fault;
      for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        auto const& field = std::get<I>(spec.fields);
        if constexpr (!is_extra<std::decay_t<decltype(field)>>::value) {
          if (named || field.key != key) return;
          named = true;
          if (seen[I]) {
            fault = duplicate_field(key);
          } else {
            seen[I] = true;
            fault = read_present(field, m, out);
          }
        }
      });
      if (fault) return fault;
      if (!named) {
        for_each_index<N>([&](auto ic) {
          auto const& field = std::get<decltype(ic)::value>(spec.fields);
          if constexpr (is_extra<std::decay_t<decltype(field)>>::value) {
            (out.*field.member).insert_or_assign(std::string(key), to_value(m));
          }
        });
      }
    }
    Fault fault;
    for_each_index<N>([&](auto ic) {
      constexpr std::size_t I = decltype(ic)::value;
      using FieldType = std::tuple_element_t<I, std::tuple<F...>>;
      if constexpr (!is_extra<FieldType>::value) {
        if constexpr (field_traits<FieldType>::presence == Presence::required) {
          if (!fault && !seen[I]) fault = missing_field(std::get<I>(spec.fields).key);
        }
      }
    });
    return fault;
  }

  if constexpr (!keeps_extra) {
    if (n.kind() == Kind::array) {
      auto count = n.size();
      auto expected = [&] { return expected_record(spec) + " with " + std::to_string(N) + " elements"; };
      if (count > N) return invalid_length(count, expected());
      auto it = n.begin();
      Fault fault;
      for_each_index<N>([&](auto ic) {
        constexpr std::size_t I = decltype(ic)::value;
        using FieldType = std::tuple_element_t<I, std::tuple<F...>>;
        if (fault) return;
        if (I < count) {
          fault = read_present(std::get<I>(spec.fields), *it, out);
          ++it;
        } else if constexpr (field_traits<FieldType>::presence == Presence::required) {
          fault = invalid_length(count, expected());
        }
      });
      return fault;
    }
  }
  return invalid_type(n, expected_record(spec));
}

template <class R, class... F>
bool names_key(Spec<R, F...> const& spec, std::string_view key) {
  bool named = false;
  for_each_index<sizeof...(F)>([&](auto ic) {
    auto const& field = std::get<decltype(ic)::value>(spec.fields);
    if constexpr (!is_extra<std::decay_t<decltype(field)>>::value) named = named || field.key == key;
  });
  return named;
}

template <class R, class... F>
void write_record(Writer& w, R const& r, Spec<R, F...> const& spec) {
  w.begin_object();
  for_each_index<sizeof...(F)>([&](auto ic) {
    using FieldType = std::tuple_element_t<decltype(ic)::value, std::tuple<F...>>;
    auto const& field = std::get<decltype(ic)::value>(spec.fields);
    if constexpr (is_extra<FieldType>::value) {
      for (auto const& [k, v] : r.*field.member) {
        if (names_key(spec, k)) continue;  // a named member is written once, from its own field
        w.key(k);
        w.value(v);
      }
    } else if constexpr (field_traits<FieldType>::presence == Presence::optional) {
      auto const& v = r.*field.member;
      using T = typename std::decay_t<decltype(v)>::value_type;
      if (v) {
        w.key(field.key);
        Codec<T>::write(w, *v);
      } else if (spec.absent_as_null) {
        w.key(field.key);
        w.null();
      }
    } else {
      using M = std::decay_t<decltype(r.*field.member)>;
      w.key(field.key);
      Codec<M>::write(w, r.*field.member);
    }
  });
  w.end_object();
}

}  // namespace detail

template <RecordType R>
struct Codec<R> {
  static std::string expected() { return detail::expected_record(R::json_spec()); }
  static Fault read(NodeRef n, R& out) { return detail::read_record(n, out, R::json_spec()); }
  static void write(Writer& w, R const& r) { detail::write_record(w, r, R::json_spec()); }
};

// ---- entry points ----

template <class T>
Read<T> read(NodeRef n) {
  T out{};
  if (auto f = Codec<T>::read(n, out)) return std::move(*f);
  return out;
}

template <class T>
Read<T> read(Document const& doc) {
  return read<T>(doc.root());
}

// The whole body: exactly one JSON value, white space around it allowed.
template <class T>
Read<T> read(std::string_view body) {
  auto doc = parse(body);
  if (!doc) return doc.error();
  return read<T>(doc->root());
}

template <class T>
void write(Writer& w, T const& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string write(T const& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace corvelle::json
