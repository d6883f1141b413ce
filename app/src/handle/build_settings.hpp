#pragma once
// What distinguishes one Corvelle program from another: the hosts it talks to, its version, the key its
// self-updates must be signed with and the pace of the update task. Each program's entry point builds one and
// hands it to lib::run; nothing else in the application reads a setting from the build or the environment.
#include <chrono>
#include <cstdint>
#include <string>

namespace corvelle::assets {
struct Table;
}

namespace corvelle::lib {

struct BuildSettings {
  std::string program;        // the executable's name, e.g. "corvelle"
  std::string site_origin;    // the storefront: an https URL with a host and no path
  std::string service_base;   // the account service: an https URL of scheme and host
  std::string download_base;  // the download host: release record and update manifest
  std::string version;        // the application's own version text, e.g. "0.1.31"
  // The minisign public key (the Base64 line of a minisign .pub file) that every update must be signed with;
  // empty means no update can be trusted.
  std::string updater_public_key;
  std::chrono::seconds update_first_delay{300};  // start to the first update pass
  std::chrono::seconds update_period{3600};      // end of one pass to the next
  // Off for programs a package manager installs and updates: no "self_update" capability, no update task.
  bool self_update = true;
  // How long a self-update may take to download (all of it), the slowest it may be after its first window,
  // and how long a page install waits for another install to end before it gives up.
  std::chrono::milliseconds update_download_limit{std::chrono::minutes(15)};
  std::chrono::milliseconds update_floor_window{std::chrono::minutes(1)};
  std::uint64_t update_floor_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds update_lock_wait{std::chrono::seconds(30)};

  // Fixed for every program.
  std::string app_id = "app.corvelle.desktop";
  std::string product_name = "Corvelle";
  std::string link_scheme = "corvelle";

  // The built-in page's files, with this program's site host in the page (the build makes one table per
  // program); null serves the table of the build's own site origin.
  assets::Table const* assets = nullptr;
};

}  // namespace corvelle::lib
