#pragma once
// The names a confirmation question shows: the Tarvel's, and the game's when one is given.
#include "shared/core.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>

namespace corvelle::agent {

struct DisplayNames {
  std::optional<std::string> tarvel;  // trimmed; none when unknown or blank
  std::optional<std::string> game;    // trimmed; none when not asked for, not found, blank, or the library failed
};

// The Tarvel: the first known entry whose fingerprint or service id equals the key (an address does not match).
// The game: from the account's library, only when an id is given. Never fails and asks no Tarvel.
runtime::Task<DisplayNames> display_names(core::Core& core, std::string key, std::optional<std::string> app_id);

}  // namespace corvelle::agent
