#pragma once
// The update manifest at /desktop/updater.json on the download host:
//
//   {"version": "0.1.32", "notes": "…" (optional),
//    "platforms": {"linux-x86_64": {"url": "https://…", "sha256": "<64 hex>", "signature": "<Base64 of .minisig>"}}}
//
// Read strictly: a repeated key anywhere fails, every platform entry must be complete, the version must be a
// semantic version, and each url must be https on the download host itself, without user info. The manifest
// is not signed; the signature's trusted comment binds the file to the version (see minisign.hpp).
#include <boost/system/result.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::update {

struct PlatformEntry {
  std::string url;
  std::string sha256;     // lower-case hexadecimal
  std::string signature;  // Base64 of the whole .minisig text
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, PlatformEntry> platforms;
};

// `download_base` is the configured download host's origin ("https://download.corvelle.app"); the manifest's
// urls must name the same host and port.
boost::system::result<Manifest, std::string> read_manifest(std::string_view text, std::string_view download_base);

// "linux-" followed by the machine name uname(2) gives ("linux-x86_64", "linux-aarch64").
std::string this_platform();

}  // namespace corvelle::update
