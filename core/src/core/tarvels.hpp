#pragma once
// The core's operations on one Tarvel and the account's library: list the known Tarvels with their state,
// read a Tarvel's games and tell the service about them (which also teaches this computer the service's id
// of the Tarvel), find one library game on a Tarvel, identify the Tarvel at a typed address before pairing,
// and remember a Tarvel once it is paired.
#include "cloud/records.hpp"
#include "shared/core.hpp"
#include "core/resolve.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/api.hpp"
#include "tarvel/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::core {

// One library game found on the Tarvel.
struct SyncedApp {
  std::string app_id;                       // "appId"
  std::optional<std::int64_t> version_code; // "versionCode"
  std::optional<std::string> version_name;  // "versionName": trimmed, cut to 120 characters; none when empty

  bool operator==(SyncedApp const&) const = default;
};

// The body of PUT v1/desktop/tarvels/{fingerprint}.
struct TarvelSyncRequest {
  std::string name;                            // name, else model, else "Tarvel"; trimmed, at most 120 characters
  std::optional<std::string> model;            // trimmed, at most 80 characters
  std::optional<std::string> os;               // trimmed, at most 40 characters
  std::optional<std::string> tarvel_info_hash; // SHA-256 of the reported model|name|os, as reported
  std::vector<SyncedApp> apps;

  bool operator==(TarvelSyncRequest const&) const = default;
};

struct TarvelApps {
  std::string tarvel_id;  // the service's id of the Tarvel
  std::int64_t read_at;   // Unix ms when the app list was read
  std::vector<SyncedApp> items;
  cloud::TarvelSyncResponse sync;
};

// The Tarvel at a typed address, before pairing.
struct IdentifiedTarvel {
  std::string fingerprint;
  tarvel::TarvelProbe probe;
  tarvel::TarvelClient client;
};

// The result of remembering a paired Tarvel: its entry, and the failure of reading its games if that failed.
struct RememberedTarvel {
  TarvelEntry entry;
  std::optional<CoreError> apps_error;
};

// The library's games team by team, each id at its first appearance only.
std::vector<cloud::LibraryApp const*> distinct_in_order(cloud::Library const& library);
// The first game with this id.
cloud::LibraryApp const* find_app(cloud::Library const& library, std::string_view id);

// The library's games on the Tarvel, in library order (package key against packageName, both trimmed, exact).
std::vector<SyncedApp> synced_apps(std::vector<tarvel::TarvelApp> const& apps, cloud::Library const& library);
TarvelSyncRequest sync_request(tarvel::TarvelInfo const& info, std::vector<SyncedApp> apps);
// Compact JSON, keys in order, absent values as null.
std::string write_sync_request(TarvelSyncRequest const& request);

// One entry per record of tarvels.json, in file order, each made concurrently. Never fails.
runtime::Task<std::vector<TarvelEntry>> list_tarvels(Core& core, bool check);

// Reads the Tarvel's games, syncs them with the service and stores the service's id of the Tarvel.
runtime::Task<CoreResult<TarvelApps>> tarvel_apps(Core& core, std::string key);

// The Tarvel's app of a library game.
runtime::Task<CoreResult<tarvel::TarvelApp>> find_installed_game(Core& core, ResolvedTarvel const& tarvel,
                                                                  std::string game_id);

// The Tarvel at an address the user typed: probed, with a fingerprint.
runtime::Task<CoreResult<IdentifiedTarvel>> identify_tarvel(Core& core, std::string address);

// Records a Tarvel that was just paired, then reads and syncs its games (a failure there goes beside the
// result).
runtime::Task<CoreResult<RememberedTarvel>> remember_tarvel(Core& core, std::string fingerprint,
                                                            tarvel::TarvelProbe probe);

}  // namespace corvelle::core
