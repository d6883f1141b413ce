#pragma once
// Failures of the secret store. Texts are lower-case phrases without a full stop; they never hold a stored value.
#include <boost/assert/source_location.hpp>

#include <string>

namespace corvelle::store {

struct StoreError {
  enum class Kind {
    InvalidName,  // the entry name breaks the naming rule; the credential store was not touched
    Failed,       // the credential store failed; `reason` says how
  };

  Kind kind = Kind::Failed;
  std::string reason;  // only for Failed

  static StoreError invalid_name() { return {Kind::InvalidName, {}}; }
  static StoreError failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }

  // "that is not a name a secret can be kept under" or "the secret store failed: {reason}".
  std::string text() const;

  friend bool operator==(StoreError const&, StoreError const&) = default;
};

[[noreturn]] void throw_exception_from_error(StoreError const& e, boost::source_location const& loc);

}  // namespace corvelle::store
