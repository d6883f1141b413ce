// The real sweep, in a network namespace of the test's own: a /24 behind a veth pair whose other hosts stay
// silent, a Tarvel on one address of it and a web server that is no Tarvel on another.
#include "core/resolve.hpp"
#include "kit/http_server.hpp"
#include "kit/private_net.hpp"
#include "kit/test_core.hpp"
#include "tarvel/discover.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

namespace discover = corvelle::tarvel::discover;
namespace known = corvelle::tarvel::known;
namespace kit = corvelle::kit;
namespace core = corvelle::core;
using corvelle::tarvel::DiscoverySource;
using corvelle::tarvel::TarvelInfo;
using namespace std::chrono_literals;

namespace {

std::string const info = R"({"name":"Den","model":"Tarvel One","os":"TarvelOS 3.1"})";

std::unique_ptr<kit::HttpServer> fake_tarvel(std::string const& address) {
  auto s = std::make_unique<kit::HttpServer>(kit::ServerOptions{.address = address, .port = 8843});
  s->route("GET", "/tarvel/info", [](kit::RecordedRequest const&) { return kit::Reply::json(200, info); });
  s->route("GET", "/v1/apps", [](kit::RecordedRequest const& r) {
    return r.header("authorization") == "Bearer tok" ? kit::Reply::json(200, "[]") : kit::Reply::json(401, "{}");
  });
  return s;
}

std::unique_ptr<kit::HttpServer> web_page(std::string const& address) {
  auto s = std::make_unique<kit::HttpServer>(kit::ServerOptions{.address = address, .port = 8843});
  s->fallback([](kit::RecordedRequest const&) { return kit::Reply::text(200, "<html>router</html>"); });
  return s;
}

void expect_ran(kit::PrivateNetResult const& r, std::string const& want) {
  if (r.skipped) GTEST_SKIP() << r.text;
  EXPECT_EQ(r.text, want);
}

TEST(DiscoverSweep, FindsTheTarvelOnTheSubnetOnce) {
  auto r = kit::run_in_private_net(kit::veth_subnet({"10.77.0.5", "10.77.0.6"}), [] {
    auto tarvel = fake_tarvel("10.77.0.5");
    auto web = web_page("10.77.0.6");
    kit::TestCoreOptions o;
    o.switches.sweep = true;
    o.switches.loopback = false;
    kit::TestCore t(o);
    std::mutex mu;
    std::vector<std::string> found;
    discover::DiscoverySink sink = [&](corvelle::tarvel::TarvelProbe p) {
      std::lock_guard lk(mu);
      found.push_back(p.client.address.display() + " " + std::string(corvelle::tarvel::source_text(p.source)));
    };
    // The Tarvel is also listed: it is reported once, by whichever probe finished first.
    auto options = discover::DiscoveryOptions::make({corvelle::tarvel::TarvelAddress::parse("10.77.0.5").value()},
                                                    true, false, false);
    auto outcome = t.run(discover::run(t.core().lan_client, options, sink));
    std::ostringstream out;
    out << "found " << outcome.found << " tried " << outcome.tried.size() << " reports " << found.size();
    out << " web probed " << web->request_count();
    return out.str();
  });
  expect_ran(r, "found 1 tried 2 reports 1 web probed 1");
}

// A known Tarvel that moved within the subnet is found again by the sweep; tarvels.json then holds its new
// address.
TEST(DiscoverSweep, MovedTarvelIsFoundByTheSweep) {
  auto r = kit::run_in_private_net(kit::veth_subnet({"10.77.0.5"}), [] {
    auto tarvel = fake_tarvel("10.77.0.5");
    kit::TestCoreOptions o;
    o.switches.sweep = true;
    o.switches.loopback = false;
    o.timings.probe_timeout = 1s;
    kit::TestCore t(o);
    auto fp = TarvelInfo{{}, "Tarvel One", "Den", {}}.fingerprint().value();
    known::KnownList list = {known::KnownTarvel{fp, "Den", {}, {}, "10.77.0.9:8843", 5, {}}};
    if (!known::KnownTarvels::save(t.core().known_path, list)) return std::string("no save");
    if (!t.secrets().set("tarvel-token." + fp, "tok")) return std::string("no token");
    auto resolved = t.run(core::resolve_tarvel(t.core(), fp));
    if (!resolved) return "failed: " + resolved.error().message;
    return resolved->client.address.display() + " " +
           known::KnownTarvels::load(t.core().known_path).at(0).address.value_or("-");
  });
  expect_ran(r, "10.77.0.5:8843 10.77.0.5:8843");
}

}  // namespace
