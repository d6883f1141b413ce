// Installs a signed 256 MiB update over TLS on loopback with the updater (download into the staging file,
// SHA-256 and BLAKE2b-512 in the same pass, minisign verification, rename in place) and, in the same run, does
// the same by hand with `curl` and `minisign -V`. The updater streams: its peak RSS may grow by at most 32 MiB.
#include "bench.hpp"
#include "kit/http_server.hpp"
#include "kit/minisign_tool.hpp"
#include "kit/test_ca.hpp"
#include "kit/update_feed.hpp"
#include "runtime/runtime.hpp"
#include "update/updater.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace corvelle;
using namespace corvelle::bench;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : 256ull << 20;
  const auto dir = fs::temp_directory_path() / ("update_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  const auto installed = dir / "bin" / "corvelle";
  std::ofstream(installed) << "old";

  kit::HttpServer host{kit::ServerOptions{.tls = true}};
  kit::MinisignKey key;
  kit::UpdateFeed feed(host, key);
  auto start = Clock::now();
  feed.publish({.version = "0.1.32", .generated_size = size});
  const double sign_s = seconds_since(start);
  (void)kit::generated_bytes(0, 1);  // the server's pattern, made before the memory baseline

  runtime::Runtime rt{4};
  update::UpdaterSettings settings;
  settings.download_base = host.url("");
  settings.public_key = key.public_key_base64();
  settings.current_version = "0.1.31";
  settings.installed = installed;
  settings.extra_ca_pem = kit::TestCa::instance().ca_pem();
  auto updater = update::Updater::make(rt.executor(), settings);
  if (!updater) {
    std::fprintf(stderr, "no updater: %s\n", updater.error().c_str());
    return 1;
  }

  reset_peak_rss();
  const long rss_before = status_kib("VmRSS:");
  start = Clock::now();
  auto offer = runtime::block_on(rt, updater->check());
  if (!offer || !*offer) {
    std::fprintf(stderr, "no offer\n");
    return 1;
  }
  auto end = runtime::block_on(rt, updater->install(**offer, {}));
  const double updater_s = seconds_since(start);
  const long rss_peak = status_kib("VmHWM:");
  if (!end) {
    std::fprintf(stderr, "install failed: %s\n", end.error().text.c_str());
    return 1;
  }
  const bool same_size = fs::file_size(installed) == size;

  // The same by hand: download with curl, verify with the minisign tool.
  const auto ca = dir / "ca.pem";
  std::ofstream(ca) << kit::TestCa::instance().ca_pem();
  const auto by_hand = dir / "by_hand";
  const auto sig = dir / "by_hand.minisig";
  start = Clock::now();
  int curl_rc = std::system(("curl -s --cacert " + kit::shell_quote(ca.string()) + " -o " +
                             kit::shell_quote(by_hand.string()) + " " + feed.artifact_url("0.1.32"))
                                .c_str());
  const double curl_s = seconds_since(start);
  // The signature of the published release, as the manifest carries it.
  auto manifest = feed.manifest();
  auto at = manifest.find("\"signature\":\"") + 13;
  auto minisig = update::decode_base64(manifest.substr(at, manifest.find('"', at) - at));
  start = Clock::now();
  bool tool_ok = minisig && key.tool_verifies(by_hand, *minisig);
  const double minisign_s = seconds_since(start);
  fs::remove_all(dir);

  const double mib = static_cast<double>(size) / (1 << 20);
  const double growth = (rss_peak - rss_before) / 1024.0;
  std::printf("artifact: %.0f MiB over TLS on loopback (signing it took %.2f s)\n", mib, sign_s);
  std::printf("updater check + download + verify + install : %6.2f s  (%6.0f MiB/s)\n", updater_s,
              mib / updater_s);
  std::printf("curl download                              : %6.2f s%s\n", curl_s,
              curl_rc == 0 ? "" : "  [curl failed]");
  std::printf("minisign -V                                : %6.2f s%s\n", minisign_s, tool_ok ? "" : "  [FAILED]");
  std::printf("curl + minisign -V                         : %6.2f s\n", curl_s + minisign_s);
  std::printf("updater / (curl + minisign -V)             : %6.2fx\n", updater_s / (curl_s + minisign_s));
  std::printf("updater peak RSS growth                    : %6.1f MiB\n", growth);
  std::printf("target rss_growth: %.1f MiB (goal <= 32 MiB) %s\n", growth, growth <= 32 ? "ok" : "MISSED");
  return same_size && tool_ok && curl_rc == 0 ? 0 : 1;
}
