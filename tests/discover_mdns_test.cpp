// Discovery through multicast DNS, end to end: a real responder (python3-zeroconf) advertises fake Tarvels on
// loopback addresses of their own, and a discovery run browses, picks each service's address and probes it.
//
// These tests send multicast, so they run only inside the sealed network namespace of scripts/test. Every
// responder there shares the one loopback link: instance and host names carry this process's id, and the
// programs that advertise the Tarvel service type take turns (see tests/CMakeLists.txt).
#include "core/resolve.hpp"
#include "core/tarvels_discover.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/mdns_responder.hpp"
#include "kit/test_core.hpp"
#include "tarvel/discover.hpp"

#include "kit/found_sink.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace discover = corvelle::tarvel::discover;
namespace kit = corvelle::kit;
namespace core = corvelle::core;
using corvelle::tarvel::DiscoverySource;
using corvelle::tarvel::TarvelProbe;
using namespace std::chrono_literals;

namespace {

std::string const type = discover::service_type;

// Names unique to this process, so that responders of other processes cannot clash with ours.
std::string unique(std::string const& base) { return base + "-" + std::to_string(::getpid()); }

kit::TestCoreOptions mdns_on(bool loopback) {
  kit::TestCoreOptions o;
  o.switches.mdns = true;
  o.switches.sweep = false;
  o.switches.loopback = loopback;
  return o;
}

using kit::Found;

// How often the fake was asked who it is: one probe each.
std::size_t probes_of(kit::FakeTarvel const& tarvel) {
  auto log = tarvel.requests();
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [](auto const& r) { return r.method == "GET" && r.path == "/tarvel/info"; }));
}

TEST(DiscoverMdns, ReportsTheAdvertisedTarvelOnce) {
  REQUIRE_SEALED_NAMESPACE();
  kit::FakeTarvel tarvel({.name = "Attic"});
  // The same Tarvel under two instance names: one address, so one probe and one report.
  kit::MdnsResponder responder({
      {type, unique("Attic"), unique("attic") + ".local.", 8843, tarvel.host(), {}},
      {type, unique("Attic again"), unique("attic-again") + ".local.", 8843, tarvel.host(), {}},
  });
  ASSERT_TRUE(responder.ready());

  kit::TestCore t(mdns_on(true));
  auto options = core::discovery_options(t.core(), {});
  ASSERT_TRUE(options.mdns && !options.sweep && options.loopback && options.addresses.empty());
  Found found;
  auto started = std::chrono::steady_clock::now();
  auto outcome = t.run(discover::run(t.core().lan_client, options, found.sink()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.mdns_window + 3s);
  EXPECT_EQ(outcome.tried, std::vector{DiscoverySource::mdns});
  EXPECT_EQ(outcome.found, 1u);
  ASSERT_EQ(found.probes.size(), 1u);
  EXPECT_EQ(found.probes[0].client.address.display(), tarvel.address());
  EXPECT_EQ(found.probes[0].source, DiscoverySource::mdns);
  EXPECT_EQ(found.probes[0].info.name, "Attic");
  EXPECT_EQ(probes_of(tarvel), 1u);

  // The page's discovery with the same switches and nothing remembered.
  std::mutex mu;
  std::vector<core::DiscoveredTarvel> seen;
  core::FoundCallback callback = [&](core::DiscoveredTarvel d) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(d));
  };
  auto page = t.run(core::discover_tarvels(t.core(), callback));
  EXPECT_EQ(page.tried, std::vector{DiscoverySource::mdns});
  EXPECT_EQ(page.found, 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, tarvel.address());
  EXPECT_EQ(seen[0].transport, DiscoverySource::mdns);
  EXPECT_EQ(seen[0].name, "Attic");
  EXPECT_EQ(seen[0].model, "Tarvel One");
  EXPECT_FALSE(seen[0].paired);
  EXPECT_EQ(probes_of(tarvel), 2u);
}

// A service whose host has only a public address is heard (the local Tarvel beside it in the same responder
// is found) and left alone: it is never reported and never probed, and the run ends with its window.
TEST(DiscoverMdns, NeverProbesAServiceOutsideTheLocalNetwork) {
  REQUIRE_SEALED_NAMESPACE();
  kit::FakeTarvel beside({.name = "Den"});
  kit::MdnsResponder responder({
      {type, unique("Rogue"), unique("rogue") + ".local.", 8843, "8.8.8.8", {}},
      {type, unique("Den"), unique("den") + ".local.", 8843, beside.host(), {}},
  });
  ASSERT_TRUE(responder.ready());

  kit::TestCore t(mdns_on(true));
  auto options = core::discovery_options(t.core(), {});
  Found found;
  auto started = std::chrono::steady_clock::now();
  auto outcome = t.run(discover::run(t.core().lan_client, options, found.sink()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.mdns_window + 3s);
  EXPECT_EQ(outcome.tried, std::vector{DiscoverySource::mdns});
  EXPECT_EQ(outcome.found, 1u) << "only the Tarvel on the local network";
  ASSERT_EQ(found.probes.size(), 1u);
  EXPECT_EQ(found.probes[0].client.address.display(), beside.address());
  EXPECT_EQ(probes_of(beside), 1u);
}

// Without the loopback switch a Tarvel advertised on loopback is not probed.
TEST(DiscoverMdns, LeavesLoopbackAloneWithoutTheLoopbackSwitch) {
  REQUIRE_SEALED_NAMESPACE();
  kit::FakeTarvel tarvel({.name = "Hall"});
  kit::MdnsResponder responder({{type, unique("Hall"), unique("hall") + ".local.", 8843, tarvel.host(), {}}});
  ASSERT_TRUE(responder.ready());

  kit::TestCore t(mdns_on(false));
  auto options = core::discovery_options(t.core(), {});
  ASSERT_FALSE(options.loopback);
  Found found;
  auto started = std::chrono::steady_clock::now();
  auto outcome = t.run(discover::run(t.core().lan_client, options, found.sink()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.mdns_window + 3s);
  EXPECT_EQ(outcome.tried, std::vector{DiscoverySource::mdns});
  EXPECT_EQ(outcome.found, 0u);
  EXPECT_TRUE(found.probes.empty());
  EXPECT_EQ(probes_of(tarvel), 0u);
}

}  // namespace
