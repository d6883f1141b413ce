#pragma once
// The failure of a request to the Corvelle service.
#include "store/error.hpp"

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace corvelle::cloud {

struct CloudError {
  // No session is stored, or the session could not be refreshed and was forgotten.
  struct SignedOut {
    friend bool operator==(SignedOut const&, SignedOut const&) = default;
  };
  // The request could not be built, sent or its reply read.
  struct Unreachable {
    std::string reason;
    friend bool operator==(Unreachable const&, Unreachable const&) = default;
  };
  // The service answered with a status outside 200 to 299.
  struct Api {
    std::string code;
    std::string message;
    std::uint16_t status = 0;
    friend bool operator==(Api const&, Api const&) = default;
  };
  // The service answered with success, but not with the expected JSON.
  struct Unexpected {
    std::string detail;
    std::uint16_t status = 0;
    friend bool operator==(Unexpected const&, Unexpected const&) = default;
  };
  // Reading the stored session failed.
  struct Store {
    store::StoreError error;
    friend bool operator==(Store const&, Store const&) = default;
  };

  using Variant = std::variant<SignedOut, Unreachable, Api, Unexpected, Store>;
  Variant value;

  // result<T, CloudError>::error() on a value needs a default; it is never a real failure.
  CloudError() : value(SignedOut{}) {}
  CloudError(SignedOut v) : value(std::move(v)) {}
  CloudError(Unreachable v) : value(std::move(v)) {}
  CloudError(Api v) : value(std::move(v)) {}
  CloudError(Unexpected v) : value(std::move(v)) {}
  CloudError(Store v) : value(std::move(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  V const* get_if() const { return std::get_if<V>(&value); }

  // The text shown for the failure:
  //   SignedOut   "Sign in to Corvelle first."
  //   Unreachable "Corvelle could not be reached ({reason})."
  //   Api         the service's message
  //   Unexpected  "Corvelle answered {status} with something unexpected ({detail})."
  //   Store       the store's text
  std::string text() const;

  friend bool operator==(CloudError const&, CloudError const&) = default;
};

[[noreturn]] void throw_exception_from_error(CloudError const& e, boost::source_location const& loc);

}  // namespace corvelle::cloud
