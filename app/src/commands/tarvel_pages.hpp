#pragma once
// The page forms of what the Tarvel commands answer with.
#include "core/resolve.hpp"
#include "core/tarvels.hpp"
#include "tarvel/discover.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvelle::commands {

// One known Tarvel: tarvelId, fingerprint, name, model, os, here {paired, reachable, address, seenAt}, in that
// order; absent values as null.
std::string tarvel_entry_json(core::TarvelEntry const& entry);

// {"items":[entries...]}
std::string tarvel_list_json(std::vector<core::TarvelEntry> const& entries);

// {"tarvelId","readAt","items":[{"appId","versionCode","versionName"}...]}; the service's sync answer is not
// the page's business.
std::string tarvel_apps_json(core::TarvelApps const& apps);

// A Tarvel found by discovery or probing: address, fingerprint, name, model, os, transport, paired.
std::string discovered_json(core::DiscoveredTarvel const& t);

// The payloads of cv:tarvel_found and cv:discovery_finished.
std::string tarvel_found_json(std::string_view discovery_id, core::DiscoveredTarvel const& t);
std::string discovery_finished_json(std::string_view discovery_id, tarvel::discover::DiscoveryOutcome const& o);

// "looked for Tarvels ([Sweep, Remembered]): 2 found"
std::string discovery_log_line(tarvel::discover::DiscoveryOutcome const& o);

}  // namespace corvelle::commands
