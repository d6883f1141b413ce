/*
 * Defines the entry-name rule the stores share and wraps their blocking operations as coroutines.
 * Each wrapper moves its arguments into a closure, runs it through run_blocking and passes on the
 * store's result.
 */
#include "store/secret_store.hpp"

namespace corvelle::store {

bool is_valid_entry_name(std::string_view entry) {
  // The empty test must precede front(), which is undefined on an empty view. A name of 128
  // characters passes, one of 129 does not.
  if (entry.empty() || entry.size() > 128 || entry.front() == '.') return false;
  for (char c : entry) {
    // Explicit ASCII ranges keep the rule independent of the locale.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> keychain_entry(std::string_view entry) {
  if (!is_valid_entry_name(entry)) return StoreError::invalid_name();
  return {};
}

// The calls are named locals rather than temporaries in the co_await: g++ 12 destroys a temporary function
// object passed to a coroutine inside a co_await operand twice.

namespace {
StoreError interrupted() { return StoreError::failed(std::string(interrupted_reason)); }
}  // namespace

runtime::Task<Result<std::optional<std::string>>> get(SecretStoreHandle store, std::string entry) {
  // The closure owns the handle and the name, so neither depends on the caller's objects while the
  // call runs.
  auto call = [store = std::move(store), entry = std::move(entry)] { return store->get(entry); };
  auto r = co_await runtime::run_blocking(std::move(call));
  // There are two layers: `r` is false when the call itself did not complete, while `*r` holds the
  // store's own success or error.
  if (!r) co_return interrupted();
  co_return std::move(*r);
}

runtime::Task<Result<void>> set(SecretStoreHandle store, std::string entry, std::string value) {
  auto call = [store = std::move(store), entry = std::move(entry), value = std::move(value)] {
    return store->set(entry, value);
  };
  auto r = co_await runtime::run_blocking(std::move(call));
  if (!r) co_return interrupted();
  co_return *r;
}

runtime::Task<Result<void>> remove(SecretStoreHandle store, std::string entry) {
  auto call = [store = std::move(store), entry = std::move(entry)] { return store->remove(entry); };
  auto r = co_await runtime::run_blocking(std::move(call));
  if (!r) co_return interrupted();
  co_return *r;
}

}  // namespace corvelle::store
