/*
 * Turns a secret-store error into its user-facing phrase, which also becomes the exception text
 * when a failed result is unwrapped.
 */
#include "store/error.hpp"

#include <stdexcept>

namespace corvelle::store {

std::string StoreError::text() const {
  switch (kind) {
    case Kind::InvalidName: return "that is not a name a secret can be kept under";
    case Kind::Failed: return "the secret store failed: " + reason;
  }
  // Reached only by a kind outside the enumeration.
  return "the secret store failed: " + reason;
}

void throw_exception_from_error(StoreError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

}  // namespace corvelle::store
