// The kit's far subnet on its own: servers made at the far end are what a real sweep of the /24 finds, a
// server of this namespace cannot take a far address, and a Tarvel moved to another address is found there.
#include "kit/fake_tarvel.hpp"
#include "kit/far_subnet.hpp"
#include "kit/test_core.hpp"
#include "tarvel/discover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace corvelle::kit {
namespace {

namespace discover = tarvel::discover;
using namespace std::chrono_literals;

std::vector<std::string> sweep(TestCore& t) {
  std::mutex mu;
  std::vector<std::string> found;
  discover::DiscoverySink sink = [&](tarvel::TarvelProbe p) {
    std::lock_guard lk(mu);
    found.push_back(p.client.address.display());
  };
  t.run(discover::run(t.core().lan_client, discover::DiscoveryOptions::make({}, true, false, false), sink));
  std::sort(found.begin(), found.end());
  return found;
}

TEST(FarSubnet, SweepFindsTheFarServersOnly) {
  FarSubnet far;
  far.add_address("10.77.0.5");
  far.add_address("10.77.0.6");
  auto tarvel = far.run_far([] {
    FakeTarvelOptions o;
    o.host = "10.77.0.5";
    return std::make_unique<FakeTarvel>(o);
  });
  auto web = far.run_far([] {
    auto s = std::make_unique<HttpServer>(ServerOptions{.address = "10.77.0.6", .port = fake_tarvel_port});
    s->fallback([](RecordedRequest const&) { return Reply::text(200, "<html>router</html>"); });
    return s;
  });
  EXPECT_ANY_THROW(HttpServer(ServerOptions{.address = "10.77.0.7", .port = fake_tarvel_port}));

  TestCoreOptions o;
  o.switches.sweep = true;
  o.switches.loopback = false;
  o.timings.probe_timeout = 1s;
  TestCore t(o);
  EXPECT_EQ(sweep(t), std::vector<std::string>{"10.77.0.5:8843"});
  EXPECT_EQ(web->request_count(), 1u);

  far.run_far([&] {
    tarvel.reset();
    far.remove_address("10.77.0.5");
    far.add_address("10.77.0.7");
    FakeTarvelOptions moved;
    moved.host = "10.77.0.7";
    tarvel = std::make_unique<FakeTarvel>(moved);
  });
  EXPECT_EQ(sweep(t), std::vector<std::string>{"10.77.0.7:8843"});
}

}  // namespace
}  // namespace corvelle::kit
