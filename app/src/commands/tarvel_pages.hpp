#pragma once
// The page forms of what the Tarvel commands answer with.
#include "core/resolve.hpp"
#include "core/tarvels.hpp"
#include "tarvel/discover.hpp"
#include "json/writer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvelle::commands {

// One known Tarvel: tarvelId, fingerprint, name, model, os, here {paired, reachable, address, seenAt}, in that
// order; absent values as null.
void write_tarvel_entry(json::Writer& w, core::TarvelEntry const& entry);
std::string tarvel_entry_json(core::TarvelEntry const& entry);

// {"items":[entries...]}
std::string tarvel_list_json(std::vector<core::TarvelEntry> const& entries);

// {"tarvelId","readAt","items":[{"appId","versionCode","versionName"}...]}; the service's sync answer is not
// the page's business.
std::string tarvel_apps_json(core::TarvelApps const& apps);

}  // namespace corvelle::commands

namespace corvelle::commands {

// A Tarvel found by discovery or probing: address, fingerprint, name, model, os, transport, paired.
void write_discovered(json::Writer& w, core::DiscoveredTarvel const& t);
std::string discovered_json(core::DiscoveredTarvel const& t);

// The payloads of cv:tarvel_found and cv:discovery_finished.
std::string tarvel_found_json(std::string_view discovery_id, core::DiscoveredTarvel const& t);
std::string discovery_finished_json(std::string_view discovery_id, tarvel::discover::DiscoveryOutcome const& o);

// "looked for Tarvels ([Sweep, Remembered]): 2 found"
std::string discovery_log_line(tarvel::discover::DiscoveryOutcome const& o);

}  // namespace corvelle::commands
