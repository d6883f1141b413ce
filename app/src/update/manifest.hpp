#pragma once
// The update manifest at /desktop/updater.json on the download host:
//
//   {"version": "0.1.32", "notes": "…" (optional),
//    "platforms": {"linux-x86_64": {"url": "https://…", "sha256": "<64 hex>", "signature": "<Base64 of .minisig>"}}}
//
// Read strictly where it matters to this program: a repeated key anywhere fails, the version must be a semantic
// version, and this platform's entry must be complete with an https url on the download host itself, without
// user info. Other platforms' entries need only be JSON objects, so a mistake in one of them stops no update
// here. Release notes over 64 KiB or not valid UTF-8 are dropped, never cut or repaired. The manifest is not
// signed; the signature's trusted comment binds the file to the version and the platform (see minisign.hpp).
#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::update {

struct PlatformEntry {
  std::string url;
  std::string sha256;     // lower-case hexadecimal
  std::string signature;  // Base64 of the whole .minisig text
};

inline constexpr std::size_t notes_limit = 64 * 1024;  // bytes

struct Manifest {
  std::string version;
  std::optional<std::string> notes;  // none when absent, longer than notes_limit or not valid UTF-8
  std::optional<PlatformEntry> entry;  // this platform's, when the manifest has one
};

// `download_base` is the configured download host's origin ("https://download.corvelle.app"): this platform's
// url must name the same host and port. `platform` is this program's key in the manifest (this_platform()).
boost::system::result<Manifest, std::string> read_manifest(std::string_view text, std::string_view download_base,
                                                           std::string_view platform);

// "linux-" followed by the machine name uname(2) gives ("linux-x86_64", "linux-aarch64").
std::string this_platform();

}  // namespace corvelle::update
