#pragma once
// Our own updater: reads the manifest on the download host, offers a newer version, downloads its artifact
// beside the installed executable while hashing it, verifies it (SHA-256, then the minisign signature, the
// signed version and platform), runs it once with --version, and puts it in place of the executable, keeping
// the replaced one as "{executable}.previous". No redirects (a 3xx fails), 20 s to connect, 60 s per read, the
// whole download within 15 minutes and, after its first minute, never below 16 KiB/s over a minute, so neither
// a stalled nor a dripping host can hold the install lock for long; connections go the way `proxy` names.
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "update/failure.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/pace.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvelle::update {

struct UpdaterSettings {
  std::string download_base;  // the download host's origin, e.g. "https://download.corvelle.app"
  std::string public_key;     // Base64 of the minisign public-key file; empty: no updater can be built
  std::string current_version;
  std::string platform = this_platform();
  std::filesystem::path installed;  // the real path of the running executable, recorded at start
  std::string extra_ca_pem;         // trusted beside the system's CAs (tests)
  net::ProxyResolver proxy;         // the program's proxy rule (none: directly)
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds read_timeout{60'000};
  std::uint64_t manifest_limit = 1u << 20;
  std::uint64_t artifact_limit = 512ull << 20;
  std::chrono::milliseconds download_limit{15 * 60'000};  // the artifact's whole download
  FloorRule floor{};
  // The new program's trial run: "{staged file} --version" must print "{product_name} {version}" in time.
  std::string product_name = "Corvelle";
  std::chrono::milliseconds trial_limit{10'000};
};

// A version the manifest offers for this platform.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  PlatformEntry entry;
};

// Per-chunk and end-of-transfer callbacks of the download; they run on the blocking pool, one at a time.
struct DownloadCallbacks {
  std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_complete;
  // Asked just before the rename; false holds the install back (the staged file is removed).
  std::function<bool()> may_replace;
};

enum class InstallEnd { installed, held_back };

class Updater {
 public:
  // Fails when the key is not a minisign Ed25519 public key, or the HTTP client cannot be made.
  static boost::system::result<Updater, std::string> make(runtime::Executor io, UpdaterSettings settings);

  // The offer for this platform when the manifest's version is greater than the running one; none when it is
  // not, or the manifest has no entry for this platform. Fails on any transport failure, a reply outside
  // 200-299, a manifest over its limit or a manifest that does not read.
  runtime::Task<boost::system::result<std::optional<Offer>, std::string>> check();

  // Downloads, verifies, tries and installs the offer. On any failure nothing of the download is left behind
  // and the installed executable is as it was. A file that does not run, or answers --version with anything
  // but this product and the offered version, fails as Kind::other "the new version did not start".
  runtime::Task<boost::system::result<InstallEnd, UpdateError>> install(Offer offer, DownloadCallbacks callbacks);

 private:
  Updater(UpdaterSettings settings, PublicKey key, net::HttpClient http)
      : settings_(std::move(settings)), key_(key), http_(std::move(http)) {}
  UpdaterSettings settings_;
  PublicKey key_;
  net::HttpClient http_;
};

}  // namespace corvelle::update
