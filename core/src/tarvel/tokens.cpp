/*
 * Keeps tokens in the secret store and moves accepted ones there from older plain files. Saving,
 * reading and deleting first build the entry name, so a malformed fingerprint fails before the
 * store is touched. usable_token combines them: the stored token wins, and only without one are
 * the file candidates tried in turn with the caller's checker.
 */
#include "tarvel/tokens.hpp"

namespace corvelle::tarvel::tokens {

bool is_fingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // Upper-case digits are refused, so one fingerprint cannot be spelled two ways and end up
    // under two entries.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

boost::system::result<std::string, store::StoreError> entry_name(std::string_view fingerprint) {
  if (!is_fingerprint(fingerprint)) return store::StoreError::invalid_name();
  std::string name = "tarvel-token.";
  name += fingerprint;
  return name;
}

runtime::Task<store::Result<std::optional<std::string>>> stored_token(store::SecretStoreHandle store,
                                                                     std::string fingerprint) {
  auto name = entry_name(fingerprint);
  if (!name) co_return name.error();
  co_return co_await store::get(std::move(store), std::move(*name));
}

runtime::Task<store::Result<void>> save_token(store::SecretStoreHandle store, std::string fingerprint,
                                              std::string token) {
  auto name = entry_name(fingerprint);
  if (!name) co_return name.error();
  co_return co_await store::set(std::move(store), std::move(*name), std::move(token));
}

runtime::Task<store::Result<void>> delete_token(store::SecretStoreHandle store, std::string fingerprint) {
  auto name = entry_name(fingerprint);
  if (!name) co_return name.error();
  co_return co_await store::remove(std::move(store), std::move(*name));
}

core::CoreError store_error(store::StoreError const& e) {
  return core::CoreError::make(core::codes::error, core::as_sentence(e.text()));
}

runtime::Task<boost::system::result<std::optional<std::string>, core::CoreError>> usable_token(
    store::SecretStoreHandle store, LegacyDirs dirs, std::string fingerprint, std::string address_display,
    TokenChecker check) {
  auto stored = co_await stored_token(store, fingerprint);
  // A store failure ends the search; only a store that answers with no token leads on to the old
  // files.
  if (!stored) co_return store_error(stored.error());
  if (*stored) co_return std::move(*stored);

  // The files may be anything (a FIFO, a slow mount): they are read on the blocking pool.
  auto read = [dirs, address_display] { return legacy_candidates(dirs, address_display); };
  auto found = co_await runtime::run_blocking(std::move(read));
  // If the blocking work fails, the list stays empty and the result is no token, not an error.
  std::vector<std::string> candidates;
  if (found) candidates = std::move(*found);
  for (auto& candidate : candidates) {
    // Unsure is treated like Rejected: the candidate is skipped and not stored.
    if (co_await check(candidate) != TokenCheck::Accepted) continue;
    // Saving comes before returning, so an accepted token that cannot be stored is reported as a
    // store error.
    auto saved = co_await save_token(store, fingerprint, candidate);
    if (!saved) co_return store_error(saved.error());
    co_return std::optional<std::string>(std::move(candidate));
  }
  co_return std::optional<std::string>{};
}

}  // namespace corvelle::tarvel::tokens
