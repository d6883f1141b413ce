#pragma once
// The one shared object through which the core reaches the service, the Tarvels, the credential store, the
// data folder and the install jobs of this process. Built once at start-up; its fields are never replaced,
// and what changes at run time changes behind its own lock.
#include "shared/build_files.hpp"
#include "shared/folders.hpp"
#include "shared/job_cancel.hpp"
#include "net/http.hpp"
#include "runtime/sync.hpp"
#include "store/secret_store.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvelle::cloud {
class Cloud;
}

namespace corvelle::core {

struct Timings {
  std::chrono::milliseconds report_retry_pause{1000};
  std::chrono::milliseconds app_list_poll_interval{500};
  std::chrono::milliseconds app_list_wait{20'000};
  std::chrono::milliseconds probe_timeout{4'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds pair_timeout{180'000};
  std::chrono::milliseconds install_timeout{1'800'000};
  // Install progress: events of one step closer than this are not shown; the service hears of a transfer's
  // growing fraction at most once per interval.
  std::chrono::milliseconds progress_window{100};
  std::chrono::milliseconds progress_report_interval{1500};
};

// Settings of the build; none is read from a file or the environment.
struct Switches {
  bool sweep = true;
  bool loopback = false;
  bool keep_artifacts = false;
  std::optional<bool> mdns;  // unset counts as off

  bool mdns_on() const { return mdns.value_or(false); }
};

struct CoreConfig {
  std::string api_base;
  Folders folders;
  Timings timings;
  Switches switches;
  store::SecretStoreHandle secrets;    // the one secret store
  std::shared_ptr<cloud::Cloud> cloud;  // the service client, sharing `secrets`
};

struct Core {
  // `lan_client`: the one HTTP client for Tarvels (tarvel::make_lan_client).
  Core(CoreConfig config, net::HttpClient lan_client);

  const std::string api_base;
  const std::filesystem::path data_dir;
  const std::filesystem::path cache_dir;
  const std::string product_name = "Corvelle";
  const std::optional<std::filesystem::path> legacy_roaming_dir;
  const std::optional<std::filesystem::path> legacy_config_dir;
  const Timings timings;
  const Switches switches;
  const store::SecretStoreHandle secrets;
  const std::shared_ptr<cloud::Cloud> cloud;
  // Shared by every TarvelClient: no proxy, no redirects, no connection reuse.
  const net::HttpClient lan_client;

  const std::filesystem::path known_path;  // {data_dir}/tarvels.json
  // Held across every load-change-save of tarvels.json, and while a reader needs a consistent list.
  runtime::AsyncMutex known_lock;
  RunningJobs running_jobs;
  // The builds the install jobs of this process download and use.
  BuildFiles build_files;
};

}  // namespace corvelle::core
