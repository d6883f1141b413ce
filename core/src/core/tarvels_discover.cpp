/*
 * Runs one discovery over the addresses where known Tarvels may be and reports each Tarvel found.
 * The addresses are gathered first, because the run's options are built from them. Two coroutines
 * then work side by side, joined by a channel: one runs the discovery and sends each probe, the
 * other receives the probes one at a time, refreshes the known record and calls the callback.
 * Closing the channel after the run is what lets the receiving loop end.
 */
#include "core/tarvels_discover.hpp"

#include "runtime/sync.hpp"
#include "tarvel/discover_legacy.hpp"
#include "tarvel/known.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace corvelle::core {

namespace known = tarvel::known;
namespace discover = tarvel::discover;
using tarvel::TarvelAddress;

runtime::Task<std::vector<TarvelAddress>> remembered_addresses(Core& core) {
  known::KnownList list = co_await known::load_list(core.known_lock, core.known_path);
  std::vector<TarvelAddress> out;
  for (auto const& record : list) {
    if (auto a = stored_address(record)) out.push_back(std::move(*a));
  }
  auto legacy = [dirs = tarvel::tokens::LegacyDirs{core.legacy_roaming_dir, core.legacy_config_dir}] {
    return discover::legacy_addresses(dirs);
  };
  auto old = co_await runtime::run_blocking(std::move(legacy));
  if (old) {
    // Only the older addresses are checked against the list, so records A, A with older addresses
    // A, B give A, A, B.
    for (auto& a : *old) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  co_return out;
}

discover::DiscoveryOptions discovery_options(Core const& core, std::vector<TarvelAddress> addresses) {
  return discover::DiscoveryOptions::make(std::move(addresses), core.switches.sweep, core.switches.mdns,
                                          core.switches.loopback);
}

namespace {

// Refreshes the record of a known Tarvel from its probe; a Tarvel forgotten meanwhile gets a record again.
runtime::Task<void> refresh_known(Core& core, tarvel::TarvelProbe const& probe) {
  auto fp = probe.fingerprint();
  if (!fp) co_return;
  // A Tarvel without a known record is left alone, so being discovered is not enough to get one.
  if (!co_await known::lookup_fingerprint(core.known_lock, core.known_path, *fp)) co_return;
  auto facts = probe.facts();
  // A failed save leaves the file as it was; the Tarvel is still reported.
  (void)co_await known::note_probe(core.known_lock, core.known_path, std::move(facts), *fp);
}

runtime::Task<discover::DiscoveryOutcome> run_and_close(
    Core& core, discover::DiscoveryOptions options,
    std::shared_ptr<runtime::Channel<tarvel::TarvelProbe>> found) {
  discover::DiscoverySink sink = [found](tarvel::TarvelProbe probe) { (void)found->send(std::move(probe)); };
  auto outcome = co_await discover::run(core.lan_client, std::move(options), std::move(sink));
  found->close();
  co_return outcome;
}

runtime::Task<void> consume(Core& core, std::shared_ptr<runtime::Channel<tarvel::TarvelProbe>> found,
                            FoundCallback callback) {
  for (;;) {
    auto probe = co_await found->receive();
    if (!probe) co_return;
    // Must come before probe_tarvel, which is given the probe by move.
    co_await refresh_known(core, *probe);
    auto discovered = co_await probe_tarvel(core, std::move(*probe));
    if (callback) callback(std::move(discovered));
  }
}

}  // namespace

runtime::Task<discover::DiscoveryOutcome> discover_tarvels(Core& core, FoundCallback found) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto addresses = co_await remembered_addresses(core);
  auto options = discovery_options(core, std::move(addresses));
  auto channel = std::make_shared<runtime::Channel<tarvel::TarvelProbe>>();
  // `&&` waits for both sides and cancels the other if one throws; consume yields nothing, so the
  // combined result is just the outcome.
  co_return co_await (run_and_close(core, std::move(options), channel) && consume(core, channel, std::move(found)));
}

}  // namespace corvelle::core
