#pragma once
// A refusal that the core hands on as its error record: a constant code and one sentence for the user.
// It carries no Tarvel words and no HTTP status; the core's error record is built from it unchanged.
#include <boost/assert/source_location.hpp>

#include <string>
#include <string_view>

namespace corvelle::tarvel {

struct Refusal {
  std::string_view code;  // a constant, never built at run time
  std::string message;

  bool operator==(Refusal const&) const = default;
};

[[noreturn]] void throw_exception_from_error(Refusal const& e, boost::source_location const& loc);

}  // namespace corvelle::tarvel
