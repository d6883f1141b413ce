#pragma once
// One bearer token per paired Tarvel, kept in the secret store under an entry named after the Tarvel's
// fingerprint, so the token follows the Tarvel when its address changes. Tokens of earlier tools (plain files
// per address) are read, never written, and moved into the secret store once a Tarvel accepts one.
#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "store/secret_store.hpp"

#include <boost/system/result.hpp>

#include <cstddef>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::tarvel::tokens {

// Whether a Tarvel accepts a token, in this order: it answered 401; it answered its app list; anything else.
enum class TokenCheck { Rejected, Accepted, Unsure };

// The folders of earlier tools (core::Folders' legacy folders); either may be absent, and then its files count
// as missing.
struct LegacyDirs {
  std::optional<std::filesystem::path> roaming;  // holds the folder `tarvel-tokens`
  std::optional<std::filesystem::path> config;   // holds `tokens.json`
};

// Whether the text is a Tarvel's fingerprint: exactly 64 characters from 0-9 and a-f.
bool is_fingerprint(std::string_view s);

// "tarvel-token.{fingerprint}" for a fingerprint of exactly 64 characters from 0-9 and a-f; InvalidName otherwise.
boost::system::result<std::string, store::StoreError> entry_name(std::string_view fingerprint);

// The stored token, none, or the store's failure. The token is not tried against the Tarvel.
runtime::Task<store::Result<std::optional<std::string>>> stored_token(store::SecretStoreHandle store,
                                                                     std::string fingerprint);
// Stores the token exactly as given, replacing any earlier one. A refused fingerprint writes nothing.
runtime::Task<store::Result<void>> save_token(store::SecretStoreHandle store, std::string fingerprint,
                                              std::string token);
// Deletes the Tarvel's token; a missing one counts as deleted.
runtime::Task<store::Result<void>> delete_token(store::SecretStoreHandle store, std::string fingerprint);

// The store's failure as the core reports it: code `error`, the store's text as a sentence.
core::CoreError store_error(store::StoreError const& e);

// The name of an earlier tool's token file for an address in display form: every "." and ":" made "_".
std::string legacy_file_name(std::string_view address_display);

// Adds a candidate trimmed; an empty one or one already in the list is dropped.
void push_candidate(std::vector<std::string>& candidates, std::string_view candidate);

// The largest file of an earlier tool that is read; a larger one counts as absent.
inline constexpr std::size_t legacy_file_limit = 64u << 10;

// The bytes of an earlier tool's file: only a regular file (a symbolic link at the path is not followed) of at
// most legacy_file_limit bytes; anything else (missing, a FIFO, a device, a folder, too large, unreadable) is
// absent. Blocking, but never waits on a FIFO or device.
std::optional<std::string> read_legacy_file(std::filesystem::path const& path);

// The tokens in the texts of the two files (either absent) for the address, in order, without blanks or
// repeats: the token file's text when it is UTF-8, then the address's entry of tokens.json when that is a JSON
// object whose entry is a text.
std::vector<std::string> candidates_from(std::optional<std::string_view> token_file,
                                         std::optional<std::string_view> tokens_json,
                                         std::string_view address_display);

// The tokens earlier tools kept for the address (in display form), in order, without blanks or repeats:
// the file in `tarvel-tokens`, then the entry of `tokens.json`. Unreadable files and values are skipped.
// Blocking file I/O: callers on the runtime use the blocking pool (usable_token does).
std::vector<std::string> legacy_candidates(LegacyDirs const& dirs, std::string_view address_display);

// Asks the Tarvel at the client's address whether it accepts a token.
using TokenChecker = std::function<runtime::Task<TokenCheck>(std::string token)>;

// A token this computer can use with the Tarvel: the stored one as it is (the Tarvel is not asked), else the
// first legacy candidate the Tarvel accepts, which is then stored under the fingerprint. None when there is
// neither; a failing store gives `store_error`.
runtime::Task<boost::system::result<std::optional<std::string>, core::CoreError>> usable_token(
    store::SecretStoreHandle store, LegacyDirs dirs, std::string fingerprint, std::string address_display,
    TokenChecker check);

}  // namespace corvelle::tarvel::tokens
