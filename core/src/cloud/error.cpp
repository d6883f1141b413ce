/*
 * Gives a CloudError its display text, and raises that text as a std::runtime_error when a failed
 * result is read as a value.
 */
#include "cloud/error.hpp"

#include <stdexcept>

namespace corvelle::cloud {

namespace {
// Joins the lambdas into one visitor; an alternative added to the variant without a lambda here
// stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string CloudError::text() const {
  return std::visit(
      Overload{
          [](SignedOut const&) { return std::string("Sign in to Corvelle first."); },
          [](Unreachable const& e) { return "Corvelle could not be reached (" + e.reason + ")."; },
          [](Api const& e) { return e.message; },
          [](Unexpected const& e) {
            return "Corvelle answered " + std::to_string(e.status) + " with something unexpected (" + e.detail +
                   ").";
          },
          [](Store const& e) { return e.error.text(); },
      },
      value);
}

void throw_exception_from_error(CloudError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

}  // namespace corvelle::cloud
