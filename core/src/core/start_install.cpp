/*
 * Creates an install job after checking locally that the Tarvel is known and has a stored token,
 * so those two refusals cost no network traffic. The service needs its own id for the Tarvel,
 * which comes from the record or, failing that, from a sync through tarvel_apps. An id from the
 * record may be outdated, and that case gets one repeat.
 */
#include "core/start_install.hpp"

#include "core/tarvels.hpp"
#include "tarvel/known.hpp"
#include "tarvel/tokens.hpp"

namespace corvelle::core {

namespace {

bool is_not_found(cloud::CloudError const& e) {
  auto const* api = e.get_if<cloud::CloudError::Api>();
  return api && api->status == 404;
}

}  // namespace

runtime::Task<CoreResult<cloud::TarvelJob>> start_install(Core& core, std::string key, std::string app_id,
                                                          std::optional<std::string> build_id,
                                                          cloud::JobSource source) {
  auto record = co_await tarvel::known::lookup(core.known_lock, core.known_path, key);
  if (!record) co_return CoreError::make(codes::tarvel_unknown, "This computer does not know that Tarvel.");

  auto token = co_await tarvel::tokens::stored_token(core.secrets, record->fingerprint);
  if (!token) co_return tarvel::tokens::store_error(token.error());
  if (!*token) co_return CoreError::make(codes::not_paired, "Pair this Tarvel first.");

  std::string tarvel_id;
  bool stored = false;
  if (record->tarvel_id) {
    tarvel_id = *record->tarvel_id;
    // Marks the id as possibly stale. An id fresh from a sync leaves this false, so a 404 then
    // goes to the caller instead of causing a second sync.
    stored = true;
  } else {
    auto apps = co_await tarvel_apps(core, record->fingerprint);
    if (!apps) co_return apps.error();
    tarvel_id = apps->tarvel_id;
  }

  auto created = co_await cloud::create_job(*core.cloud, tarvel_id, app_id, build_id, source);
  if (!created && stored && is_not_found(created.error())) {
    auto apps = co_await tarvel_apps(core, record->fingerprint);
    if (!apps) co_return apps.error();
    std::string fresh_id = apps->tarvel_id;
    created = co_await cloud::create_job(*core.cloud, fresh_id, app_id, build_id, source);
  }
  if (!created) co_return from_cloud_error(created.error());
  co_return std::move(*created);
}

}  // namespace corvelle::core
