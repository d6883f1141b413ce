// Discovery without a sweep or multicast DNS: the earlier tools' addresses, the choice of a multicast DNS
// service's address, one run over listed addresses on loopback, and the page's discovery.
#include "core/resolve.hpp"
#include "core/tarvels_discover.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/http_server.hpp"
#include "kit/test_core.hpp"
#include "tarvel/discover.hpp"
#include "tarvel/discover_legacy.hpp"
#include "tarvel/known.hpp"
#include "tarvel/tokens.hpp"

#include "kit/found_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace discover = corvelle::tarvel::discover;
namespace known = corvelle::tarvel::known;
namespace kit = corvelle::kit;
namespace core = corvelle::core;
namespace runtime = corvelle::runtime;
using corvelle::tarvel::DiscoverySource;
using corvelle::tarvel::TarvelAddress;
using corvelle::tarvel::TarvelProbe;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

namespace {

TarvelAddress addr(std::string const& text) { return TarvelAddress::parse(text).value(); }

// Keeps the order of the list, so comparisons made through it check the order too.
std::vector<std::string> shown(std::vector<TarvelAddress> const& list) {
  std::vector<std::string> out;
  for (auto const& a : list) out.push_back(a.display());
  return out;
}

using kit::Found;

TEST(Discover, LegacyAddresses) {
  kit::TestCore t;
  corvelle::tarvel::tokens::LegacyDirs dirs{t.legacy_roaming(), t.legacy_config()};
  EXPECT_TRUE(discover::legacy_addresses(dirs).empty()) << "no folders";

  kit::TestCore::write_file(t.legacy_config() / "config.json", R"({"defaultTarvel":"192.168.0.9","x":1})");
  kit::TestCore::write_file(t.legacy_config() / "tokens.json",
                            R"({"bad host":"c","192.168.0.9:8843":"d","192.168.0.20:8843":"a","10.0.0.3":"b"})");
  // A token file's name is an address with underscores for its dots and colon, the port being
  // optional: 192_168_0_189_8843 and 192_168_0_189 are one address. Names with letters or with six
  // parts are skipped, and 10_0_0_3_8843 repeats an entry of tokens.json.
  for (auto name : {"x_y_z_w_1", "192_168_0_189_8843", "192_168_0_189", "10_0_0_3_8843", "1_2_3_4_5_6"}) {
    kit::TestCore::write_file(t.legacy_roaming() / "tarvel-tokens" / name, "tok");
  }
  EXPECT_EQ(shown(discover::legacy_addresses(dirs)),
            (std::vector<std::string>{"192.168.0.9:8843", "10.0.0.3:8843", "192.168.0.20:8843", "192.168.0.189:8843"}));

  kit::TestCore::write_file(t.legacy_config() / "config.json", "not json");
  kit::TestCore::write_file(t.legacy_config() / "tokens.json", R"(["192.168.0.20"])");
  EXPECT_EQ(shown(discover::legacy_addresses(dirs)), (std::vector<std::string>{"10.0.0.3:8843", "192.168.0.189:8843"}));
}

TEST(Discover, WhichAddressOfAMulticastDnsServiceIsProbed) {
  using V4 = std::vector<boost::asio::ip::address_v4>;
  struct Case {
    std::string what;
    V4 ipv4;
    std::string host;
    std::vector<std::string> resolves_to;
    bool loopback;
    std::string probed;  // empty: skipped
  };
  Case const cases[] = {
      {"lowest IPv4", V4{make_address_v4("192.168.1.20"), make_address_v4("10.0.0.5")}, "t.local.", {}, false,
       "10.0.0.5:8843"},
      {"a public IPv4 is never probed", V4{make_address_v4("8.8.8.8")}, "t.local.", {}, false, ""},
      {"name resolved to a local address", {}, "tarvel-7.local.", {"192.168.0.7"}, false, "192.168.0.7:8843"},
      {"name resolved to a public address", {}, "tarvel-7.local.", {"203.0.113.9"}, false, ""},
      {"local IPv4 before IPv6", {}, "tarvel-7.local", {"fd00::1", "203.0.113.9", "10.1.1.1"}, false, "10.1.1.1:8843"},
      {"local IPv6", {}, "tarvel-7.local", {"2001:db8::1", "fe80::2"}, false, "[fe80::2]:8843"},
      {"name that does not resolve", {}, "tarvel-7.local.", {}, false, ""},
      {"not a .local name", {}, "printer.lan.", {"192.168.0.7"}, false, ""},
      {"loopback only with the switch", {}, "localhost.", {"127.0.0.1"}, false, ""},
      {"loopback with the switch", {}, "localhost.", {"127.0.0.1"}, true, "127.0.0.1:8843"},
  };
  for (auto const& c : cases) {
    std::string asked;
    // Stands in for real name lookup: it records the name it was asked for and returns the row's
    // addresses in their given order.
    discover::NameResolver resolve = [&](std::string const& name) {
      asked = name;
      std::vector<boost::asio::ip::address> out;
      for (auto const& a : c.resolves_to) out.push_back(make_address(a));
      return out;
    };
    auto got = discover::mdns_target(c.ipv4, c.host, 8843, c.loopback, resolve);
    EXPECT_EQ(got ? got->display() : "", c.probed) << c.what;
    // The .lan row is left out because its name may be refused without a lookup. The localhost row
    // without the switch is included, so that name has to be looked up and its loopback answer
    // turned down afterwards.
    if (c.ipv4.empty() && !c.resolves_to.empty() && c.host.find(".lan") == std::string::npos) {
      EXPECT_EQ(asked + ".", c.host.back() == '.' ? c.host : c.host + ".") << c.what << ": the name without its dot";
    }
  }
}

TEST(Discover, TriedSourcesAndAnEmptyRun) {
  // The list holds an address, which is why the remembered source is among those tried; mdns and
  // sweep come from the two switches.
  auto all = discover::DiscoveryOptions::make({addr("10.0.0.1")}, true, true);
  EXPECT_EQ(discover::tried_sources(all),
            (std::vector<DiscoverySource>{DiscoverySource::mdns, DiscoverySource::sweep, DiscoverySource::remembered}));
  EXPECT_EQ(all.mdns_window, std::chrono::seconds(4));
  EXPECT_EQ(all.probe_timeout, std::chrono::seconds(4));
  // With the sweep off, a multicast DNS switch that was left unset counts as off.
  EXPECT_FALSE(discover::DiscoveryOptions::make({}, false, std::nullopt).mdns);
  EXPECT_FALSE(discover::DiscoveryOptions::make({}, false, false).mdns);

  kit::TestCore t;
  Found found;
  auto start = std::chrono::steady_clock::now();
  auto outcome = t.run(discover::run(t.core().lan_client, discover::DiscoveryOptions::make({}, false, false),
                                     found.sink()));
  EXPECT_TRUE(outcome.tried.empty());
  EXPECT_EQ(outcome.found, 0u);
  // With no source to try, the run has to end at once and not sit out the 4 second window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(Discover, ListedAddressesReportEachTarvelOnce) {
  kit::TestCore t;
  kit::FakeTarvel tarvel;
  kit::FakeTarvel other({.name = "Den"});
  // Something on a Tarvel's port that is not a Tarvel.
  std::unique_ptr<kit::HttpServer> web;
  // A failed bind throws before web is assigned. Returning false reports the failure to the
  // helper, so the exception does not leave the callback.
  kit::bind_own_loopback([&](std::string const& a) {
    try {
      web = std::make_unique<kit::HttpServer>(kit::ServerOptions{.address = a, .port = 8843});
      return true;
    } catch (std::exception const&) {  // Asio's bind failure is a boost::system::system_error
      return false;
    }
  });
  // The status is 200, so the page can be told from a Tarvel only by its content.
  web->fallback([](kit::RecordedRequest const&) { return kit::Reply::text(200, "<html>hello</html>"); });
  auto nothing = "127.1.2.3:8843";  // no fake binds outside 127.0/16

  // Five entries, two Tarvels: the first is listed twice and counts once, while the web server and
  // the address where nothing listens are passed over without ending the run.
  std::vector<TarvelAddress> list = {addr(tarvel.address()), addr(web->address() + ":8843"), addr(nothing),
                                     addr(tarvel.address()), addr(other.address())};
  Found found;
  auto outcome = t.run(discover::run(t.core().lan_client, discover::DiscoveryOptions::make(list, false, false),
                                     found.sink()));
  EXPECT_EQ(outcome.tried, (std::vector<DiscoverySource>{DiscoverySource::remembered}));
  EXPECT_EQ(outcome.found, 2u);
  ASSERT_EQ(found.probes.size(), 2u);
  std::vector<std::string> names;
  for (auto const& p : found.probes) {
    EXPECT_EQ(p.source, DiscoverySource::remembered);
    names.push_back(p.client.address.display() + " " + p.info.name.value_or("?"));
  }
  // Both lists are sorted, so the order in which the reports arrive does not matter.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {tarvel.address() + " Living room", other.address() + " Den"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // One request in all: a server that turns out not to be a Tarvel is not asked again.
  EXPECT_EQ(web->request_count(), 1u);
}

TEST(Discover, MatchFingerprintKeepsTheLastMatch) {
  kit::TestCore t;
  kit::FakeTarvel a;
  kit::FakeTarvel b({.name = "Den"});
  kit::FakeTarvel a_again;  // same name and model: the same fingerprint at another address
  // TarvelInfo takes the model before the name, while KnownTarvel takes the name first. The other
  // two fields stay empty, as the fingerprint comes from name and model.
  auto wanted = corvelle::tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  // The sink and the test share this slot: the sink puts a matching probe in, and the test takes
  // it out after the loop.
  auto slot = std::make_shared<discover::ProbeSlot>();
  auto sink = discover::match_fingerprint(wanted, slot);
  // The order matters: b in the middle must not displace the match from a, and a_again must
  // replace it.
  for (auto* f : {&a, &b, &a_again}) {
    auto p = t.run(corvelle::tarvel::api::probe(addr(f->address()), std::chrono::seconds(4), t.core().lan_client,
                                                DiscoverySource::remembered));
    sink(std::move(p.value()));
  }
  auto kept = slot->take();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->client.address.display(), a_again.address());
  // Taking the probe empties the slot, so a second take finds nothing.
  EXPECT_FALSE(slot->take());
}

// The page's discovery: a known Tarvel is refreshed in tarvels.json and reported as paired; a Tarvel that an
// earlier tool remembered is reported, not paired, and not added to the list.
TEST(Discover, PageDiscoveryRefreshesKnownTarvelsAndReportsEach) {
  kit::TestCore t;
  kit::FakeTarvel home;
  kit::FakeTarvel stranger({.name = "Den"});
  auto fp = corvelle::tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  // Name, model, os and time are deliberately stale, so the checks at the end can tell a refreshed
  // field from one left alone. The fingerprint and the address are the real ones.
  known::KnownList list = {known::KnownTarvel{fp, "Old name", "Old model", "Old os", home.address(), 5, "01HTARVEL"}};
  ASSERT_TRUE(known::KnownTarvels::save(t.core().known_path, list));
  ASSERT_TRUE(t.secrets().set("tarvel-token." + fp, home.token()));
  // The list, the token and this file have to be in place before the discovery runs. The stranger
  // is known from here alone, as the sweep and multicast DNS are not used.
  kit::TestCore::write_file(t.legacy_config() / "config.json", R"({"defaultTarvel":")" + stranger.address() + "\"}");

  std::mutex mu;
  std::vector<core::DiscoveredTarvel> seen;
  core::FoundCallback callback = [&](core::DiscoveredTarvel d) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(d));
  };
  auto outcome = t.run(core::discover_tarvels(t.core(), callback));
  EXPECT_EQ(outcome.tried, (std::vector<DiscoverySource>{DiscoverySource::remembered}));
  EXPECT_EQ(outcome.found, 2u);
  ASSERT_EQ(seen.size(), 2u);
  // Puts the paired Tarvel first, so seen[0] is the known one whichever was reported first.
  std::sort(seen.begin(), seen.end(), [](auto const& x, auto const& y) { return x.paired > y.paired; });
  EXPECT_EQ(seen[0], (core::DiscoveredTarvel{home.address(), fp, "Living room", "Tarvel One", "TarvelOS 3.1",
                                             DiscoverySource::remembered, true}));
  EXPECT_EQ(seen[1].address, stranger.address());
  EXPECT_EQ(seen[1].name, "Den");
  EXPECT_FALSE(seen[1].paired);

  auto after = known::KnownTarvels::load(t.core().known_path);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "Living room");
  EXPECT_EQ(after[0].model, "Tarvel One");
  EXPECT_EQ(after[0].os, "TarvelOS 3.1");
  // The id survives the refresh, although name, model and os were overwritten.
  EXPECT_EQ(after[0].tarvel_id, "01HTARVEL");
  // A missing time counts as 0 and fails the check, as does the old value 5.
  EXPECT_GT(after[0].seen_at.value_or(0), 5);
}

}  // namespace
