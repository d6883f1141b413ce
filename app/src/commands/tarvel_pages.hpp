#pragma once
// The page forms of what the Tarvel commands answer with.
#include "core/resolve.hpp"
#include "core/tarvels.hpp"
#include "json/writer.hpp"

#include <string>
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
