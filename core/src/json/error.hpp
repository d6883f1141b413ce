#pragma once
// The failure of a strict JSON read: one short English description of the fault, fit for a log line or for
// the detail of a user-facing text ("missing field `id`", "trailing characters").
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>

namespace corvelle::json {

struct ReadError {
  std::string text;

  friend bool operator==(ReadError const&, ReadError const&) = default;
};

// Lets boost::system::result<T, ReadError>::value() throw on an error, as the result type requires.
[[noreturn]] void throw_exception_from_error(ReadError const& e, boost::source_location const& loc);

template <class T>
using Read = boost::system::result<T, ReadError>;

// What a value reader gives: nothing when the value was read, else the fault.
using Fault = std::optional<ReadError>;

}  // namespace corvelle::json
