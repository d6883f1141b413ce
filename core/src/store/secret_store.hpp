#pragma once
// The secret store: one UTF-8 text value under an entry name, kept in the system's credential store.
// The rest of the core reaches it only through the asynchronous wrappers below, which run every call on the
// blocking pool so that no runtime worker ever waits on the credential store.
#include "runtime/runtime.hpp"
#include "store/error.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::store {

template <class T>
using Result = boost::system::result<T, StoreError>;

// Blocking operations. Implementations are safe to call from several threads at once.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text; none when there is no such entry or the stored text is empty.
  virtual Result<std::optional<std::string>> get(std::string_view entry) = 0;
  // Creates the entry or replaces its value.
  virtual Result<void> set(std::string_view entry, std::string_view value) = 0;
  // Deletes the entry; an entry that does not exist counts as deleted.
  virtual Result<void> remove(std::string_view entry) = 0;
};

// The shared handle: cloned freely and sent to other threads.
using SecretStoreHandle = std::shared_ptr<SecretStore>;

// The entry-name rule: 1 to 128 characters from A-Z, a-z, 0-9, ".", "_", "-", not starting with ".".
bool is_valid_entry_name(std::string_view entry);
// The rule as every operation applies it before the credential store is touched.
Result<void> keychain_entry(std::string_view entry);

// Asynchronous wrappers: each runs one blocking call on the blocking pool with its own copies of the arguments.
// A blocking call that dies gives Failed "the call was interrupted". A caller that stops waiting does not stop a
// call that has started: the write or delete still happens.
runtime::Task<Result<std::optional<std::string>>> get(SecretStoreHandle store, std::string entry);
runtime::Task<Result<void>> set(SecretStoreHandle store, std::string entry, std::string value);
runtime::Task<Result<void>> remove(SecretStoreHandle store, std::string entry);

inline constexpr std::string_view interrupted_reason = "the call was interrupted";

}  // namespace corvelle::store
