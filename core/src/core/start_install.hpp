#pragma once
// Asking the service for an install job: a build of a game on a known, paired Tarvel. The Tarvel is contacted
// only when this computer does not know the service's id of it yet (a sync teaches it).
#include "cloud/operations.hpp"
#include "shared/core.hpp"
#include "core/resolve.hpp"

#include <optional>
#include <string>

namespace corvelle::core {

// The job the service created, or: tarvel_unknown for a key no known Tarvel matches, the store's error,
// not_paired without a stored token, the sync's error, or the service's refusal. A 404 for a Tarvel id that
// came from tarvels.json syncs the Tarvel and tries once more with the id the sync gives.
runtime::Task<CoreResult<cloud::TarvelJob>> start_install(Core& core, std::string key, std::string app_id,
                                                          std::optional<std::string> build_id,
                                                          cloud::JobSource source);

}  // namespace corvelle::core
