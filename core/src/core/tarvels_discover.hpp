#pragma once
// The page's discovery: one run over the remembered addresses, the sweep and (when switched on) multicast
// DNS; every Tarvel found refreshes its known record and reaches the caller as a `DiscoveredTarvel`.
#include "shared/core.hpp"
#include "core/resolve.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/address.hpp"
#include "tarvel/discover.hpp"

#include <functional>
#include <vector>

namespace corvelle::core {

// Where known Tarvels may be: the stored address of each record of tarvels.json in file order (read under the
// known-Tarvel lock), then the addresses earlier tools remembered that are not listed yet.
runtime::Task<std::vector<tarvel::TarvelAddress>> remembered_addresses(Core& core);

// The options of a run over these addresses with the Core's sweep, multicast DNS and loopback switches.
tarvel::discover::DiscoveryOptions discovery_options(Core const& core, std::vector<tarvel::TarvelAddress> addresses);

// Receives each Tarvel found; called on the discovery's task, it must return quickly.
using FoundCallback = std::function<void(DiscoveredTarvel)>;

// One discovery run for the page. Known Tarvels found are refreshed in tarvels.json (a failed save is
// ignored); each one found is handed to the callback.
runtime::Task<tarvel::discover::DiscoveryOutcome> discover_tarvels(Core& core, FoundCallback found);

}  // namespace corvelle::core
