/*
 * Builds the shared Core from its configuration, copying folders, timings and switches and moving
 * in the handles.
 */
#include "shared/core.hpp"

namespace corvelle::core {

// known_path reads config.folders.data again, so data_dir must copy it, not move it.
Core::Core(CoreConfig config, net::HttpClient lan_client_)
    : api_base(std::move(config.api_base)),
      data_dir(config.folders.data),
      cache_dir(config.folders.cache),
      legacy_roaming_dir(config.folders.legacy_roaming_dir),
      legacy_config_dir(config.folders.legacy_config_dir),
      timings(config.timings),
      switches(config.switches),
      secrets(std::move(config.secrets)),
      cloud(std::move(config.cloud)),
      lan_client(std::move(lan_client_)),
      known_path(config.folders.data / "tarvels.json") {}

}  // namespace corvelle::core
