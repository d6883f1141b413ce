/*
 * Matches the apps on a Tarvel with the user's library, tells the service the result and keeps the
 * known list in step. The central path is tarvel_apps: it resolves the Tarvel, reads its apps,
 * pairs them with library games by package name, syncs, and stores the id the service gives back.
 * Remembering a Tarvel first writes its record and then runs that same path. Listing works on its
 * own and gathers the state of the known Tarvels in parallel.
 */
#include "core/tarvels.hpp"

#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "tarvel/known.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <unordered_map>
#include <unordered_set>

namespace corvelle::core {

namespace known = tarvel::known;
namespace utf8 = util::utf8;
using tarvel::TarvelAddress;
using tarvel::TarvelClient;

namespace {

// Trimmed, cut to n characters and trimmed again; none when nothing is left.
std::optional<std::string> cut(std::optional<std::string> const& s, std::size_t n) {
  if (!s) return std::nullopt;
  // The second trim removes a space that the cut may have left at the end.
  auto t = utf8::trim(utf8::cut_chars(utf8::trim(*s), n));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

CoreError write_failed(known::IoError const& e) { return known::write_error(e); }

}  // namespace

// A game shared by two teams appears once, at its first place. The result and the set of seen ids
// point into the library, so the library must outlive the returned vector.
std::vector<cloud::LibraryApp const*> distinct_in_order(cloud::Library const& library) {
  std::vector<cloud::LibraryApp const*> out;
  std::unordered_set<std::string_view> seen;
  for (auto const& team : library.teams) {
    for (auto const& app : team.apps) {
      if (seen.insert(app.id).second) out.push_back(&app);
    }
  }
  return out;
}

// The returned pointer leads into the library, not into the temporary vector, and so stays valid
// as long as the library does.
cloud::LibraryApp const* find_app(cloud::Library const& library, std::string_view id) {
  for (auto const* app : distinct_in_order(library)) {
    if (app->id == id) return app;
  }
  return nullptr;
}

// The result follows the library's order, not the Tarvel's. Apps that match no library game are
// left out, so they are not reported to the service. Package names are trimmed on both sides
// before they are compared.
std::vector<SyncedApp> synced_apps(std::vector<tarvel::TarvelApp> const& apps, cloud::Library const& library) {
  std::unordered_map<std::string, tarvel::TarvelApp const*> by_key;
  for (auto const& app : apps) {
    auto key = app.package_key();
    if (!key) continue;
    // emplace leaves an existing entry alone, which is what makes the first one win; assigning
    // through [] would keep the last.
    by_key.emplace(std::string(utf8::trim(*key)), &app);  // the first app with a key counts
  }
  std::vector<SyncedApp> out;
  for (auto const* game : distinct_in_order(library)) {
    auto it = by_key.find(std::string(utf8::trim(game->package_name)));
    if (it == by_key.end()) continue;
    out.push_back(SyncedApp{game->id, it->second->version_code, cut(it->second->version_name, 120)});
  }
  return out;
}

TarvelSyncRequest sync_request(tarvel::TarvelInfo const& info, std::vector<SyncedApp> apps) {
  TarvelSyncRequest r;
  auto name = cut(info.name, 120);
  // A blank name counts as missing: with the name "  " and the model "X1" the request is named
  // "X1", and with neither it is named "Tarvel".
  if (!name) name = cut(info.model, 120);
  r.name = name ? *name : std::string("Tarvel");
  r.model = cut(info.model, 80);
  r.os = cut(info.os, 40);
  // The hash takes the values as the Tarvel gave them, before trimming and cutting, so a change
  // beyond the cut length still goes into it.
  std::array<std::optional<std::string>, 3> parts{info.model, info.name, info.os};
  r.tarvel_info_hash = tarvel::fingerprint(parts);
  r.apps = std::move(apps);
  return r;
}

std::string write_sync_request(TarvelSyncRequest const& request) {
  // Absent values are written as null and keep their key, unlike in a job report, where they are
  // left out.
  auto opt = [](std::optional<std::string> const& s) -> boost::json::value {
    if (s) return boost::json::value(*s);
    return boost::json::value(nullptr);
  };
  boost::json::object o;
  o["name"] = request.name;
  o["model"] = opt(request.model);
  o["os"] = opt(request.os);
  o["tarvelInfoHash"] = opt(request.tarvel_info_hash);
  boost::json::array apps;
  for (auto const& a : request.apps) {
    boost::json::object e;
    e["appId"] = a.app_id;
    e["versionCode"] = a.version_code ? boost::json::value(*a.version_code) : boost::json::value(nullptr);
    e["versionName"] = opt(a.version_name);
    apps.push_back(std::move(e));
  }
  o["apps"] = std::move(apps);
  return boost::json::serialize(o);
}

// Runs one tarvel_entry per record at the same time, so the wait is roughly that of the slowest
// Tarvel rather than the sum of them all. The entries come back in the order of the list,
// whichever finishes first.
runtime::Task<std::vector<TarvelEntry>> list_tarvels(Core& core, bool check) {
  known::KnownList list = co_await known::load_list(core.known_lock, core.known_path);
  if (list.empty()) co_return std::vector<TarvelEntry>{};
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, tarvel_entry(core, list[0], check), boost::asio::deferred));
  std::vector<Op> ops;
  // A deferred operation does not start until the group is awaited. Each coroutine takes its
  // record by value and so does not depend on the list.
  for (auto const& record : list) ops.push_back(boost::asio::co_spawn(ex, tarvel_entry(core, record, check),
                                                                      boost::asio::deferred));
  auto [order, errors, entries] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  for (auto& e : errors) {
    // Waiting for all comes first, so no entry is still running when an exception leaves this
    // function.
    if (e) std::rethrow_exception(e);
  }
  co_return std::vector<TarvelEntry>(std::move(entries));
}

// The sign-in is checked before the Tarvel is contacted, as the sync at the end needs the account.
// Nothing is sent to the service unless the Tarvel's app list was read and recognised, so an
// unreadable answer cannot pass for an empty list.
runtime::Task<CoreResult<TarvelApps>> tarvel_apps(Core& core, std::string key) {
  auto user = co_await cloud::user_id(*core.cloud);
  if (!user) co_return from_cloud_error(user.error());
  if (!*user) co_return CoreError::make(codes::signed_out, "Sign in to Corvelle first.");

  auto resolved = co_await resolve_tarvel(core, std::move(key));
  if (!resolved) co_return resolved.error();
  auto read = co_await tarvel::api::list_apps(resolved->client, resolved->token);
  if (!read) co_return tarvel::api::to_core_error(read.error());
  // Taken right after the Tarvel's answer, so it gives the age of the list itself, not of the
  // library or sync calls that follow.
  auto read_at = now_unix_ms();
  if (!read->recognised) {
    co_return CoreError::from_tarvel(codes::tarvel_refused,
                                     "The Tarvel answered its app list with something this app cannot read.",
                                     std::nullopt, static_cast<std::uint16_t>(read->status));
  }
  auto library = co_await cloud::library(*core.cloud);
  if (!library) co_return from_cloud_error(library.error());

  auto items = synced_apps(read->apps, *library);
  auto body = write_sync_request(sync_request(resolved->info, items));
  auto fingerprint = resolved->record.fingerprint;
  auto sync = co_await cloud::sync_tarvel(*core.cloud, fingerprint, std::move(body));
  if (!sync) co_return from_cloud_error(sync.error());

  std::function<bool(known::KnownList&)> change = [fingerprint, id = sync->tarvel.id](known::KnownList& l) {
    auto* record = known::KnownTarvels::find_by_fingerprint(l, fingerprint);
    // The record was there during resolving, but the list may have changed while the calls above
    // were waiting, so the lookup is repeated inside the update. If it is gone, a bare record with
    // just the fingerprint takes its place.
    if (!record) {
      l.push_back(known::KnownTarvel{fingerprint, {}, {}, {}, {}, {}, {}});
      // Must come after push_back, which can move the elements and make earlier pointers invalid.
      record = &l.back();
    }
    record->tarvel_id = id;
    return true;
  };
  auto saved = co_await known::update(core.known_lock, core.known_path, std::move(change));
  // By now the service has accepted the sync; the caller still gets an error because the id was
  // not saved.
  if (!saved) co_return write_failed(saved.error());
  std::string tarvel_id = sync->tarvel.id;
  co_return TarvelApps{std::move(tarvel_id), read_at, std::move(items), std::move(*sync)};
}

// The Tarvel is taken by reference, so the caller must keep it alive until the task has finished.
// The library comes first because it supplies the package name to look for; a game missing there
// is answered without contacting the Tarvel.
runtime::Task<CoreResult<tarvel::TarvelApp>> find_installed_game(Core& core, ResolvedTarvel const& tarvel,
                                                                  std::string game_id) {
  auto library = co_await cloud::library(*core.cloud);
  if (!library) co_return from_cloud_error(library.error());
  auto const* game = find_app(*library, game_id);
  if (!game) co_return CoreError::make(codes::not_installed, "That game is not in your library.");
  auto list = co_await tarvel::api::list_apps(tarvel.client, tarvel.token);
  if (!list) co_return tarvel::api::to_core_error(list.error());
  for (auto const& app : list->apps) {
    if (app.matches_package(game->package_name)) co_return app;
  }
  co_return CoreError::make(codes::not_installed, "That game is not on that Tarvel.");
}

runtime::Task<CoreResult<IdentifiedTarvel>> identify_tarvel(Core& core, std::string address_text) {
  auto address = TarvelAddress::parse_local(core, address_text);
  if (!address) co_return address.error();
  auto probe = co_await tarvel::api::probe(*address, core.timings.probe_timeout, core.lan_client,
                                           tarvel::DiscoverySource::typed);
  if (!probe) co_return tarvel::api::probe_error(probe.error(), *address);
  auto fp = probe->fingerprint();
  // Records are found by fingerprint, so a Tarvel without one is refused even though it answered.
  if (!fp) {
    co_return CoreError::make(codes::error,
                              "That Tarvel reports neither a name nor a model, so this computer cannot remember it.");
  }
  auto client = TarvelClient::for_address(core, *address);
  co_return IdentifiedTarvel{std::move(*fp), std::move(*probe), std::move(client)};
}

runtime::Task<CoreResult<RememberedTarvel>> remember_tarvel(Core& core, std::string fingerprint,
                                                            tarvel::TarvelProbe probe) {
  auto facts = probe.facts();
  // Must precede tarvel_apps, which looks the Tarvel up by this fingerprint.
  auto saved = co_await known::note_probe(core.known_lock, core.known_path, std::move(facts), fingerprint);
  if (!saved) co_return saved.error();

  std::optional<CoreError> apps_error;
  auto apps = co_await tarvel_apps(core, fingerprint);
  // A failed sync does not undo the remembering: the error travels beside the entry, and the
  // caller decides what to show.
  if (!apps) apps_error = apps.error();

  // Read again because tarvel_apps may have added the service's id since the first write.
  auto record = co_await known::lookup_fingerprint(core.known_lock, core.known_path, fingerprint);
  if (!record) co_return CoreError::make(codes::tarvel_unknown, "This computer does not know that Tarvel.");
  // Both flags are set without a test here, so the caller must have settled the pairing
  // beforehand.
  co_return RememberedTarvel{TarvelEntry::make(*record, true, true), std::move(apps_error)};
}

}  // namespace corvelle::core
