#pragma once
// The secret store over the desktop's Secret Service (libsecret over D-Bus): one item per entry in the default
// collection, with the attributes `service` (the application identifier) and `account` (the entry name), the
// label "{entry}.{service}" and the value as UTF-8 text. There is no fallback to a file: without a Secret
// Service every call fails.
#include "store/secret_store.hpp"

#include <string>
#include <string_view>

namespace corvelle::store {

// The kinds of failure the credential store reports, each with its reason text.
enum class KeychainFailure {
  platform,           // "the keychain reported a failure"
  no_access,          // "the keychain could not be opened"
  no_entry,           // "there is no such entry"
  bad_encoding,       // "the stored value is not text"
  bad_data_format,    // "the keychain failed"
  bad_store_format,   // "the keychain failed"
  too_long,           // "the value is too long for this keychain"
  invalid_attribute,  // "the keychain refused the entry's name"
  ambiguous,          // "more than one entry matches"
  no_storage,         // "this system has no keychain this app can use"
  other,              // "the keychain failed"
};

std::string_view keychain_error_text(KeychainFailure kind);

class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(std::string service);

  std::string const& service() const { return service_; }

  Result<std::optional<std::string>> get(std::string_view entry) override;
  Result<void> set(std::string_view entry, std::string_view value) override;
  Result<void> remove(std::string_view entry) override;

 private:
  std::string service_;
};

}  // namespace corvelle::store
