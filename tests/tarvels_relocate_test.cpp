// Checking every known Tarvel at once when most are offline: each offline one relocates through a discovery run
// of its own, all at the same time. In a private /24 (never on a real network), with the process held to 1024
// open files (soft and hard, so that nothing can lift it), the Tarvel that moved is still found.
#include "core/tarvels.hpp"
#include "kit/http_server.hpp"
#include "kit/private_net.hpp"
#include "kit/test_core.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>

using namespace corvelle;
namespace known = corvelle::tarvel::known;

namespace {

std::string check_all() {
  rlimit lim{1024, 1024};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "could not lower the open-file limit";

  kit::HttpServer moved({.address = "10.77.0.200", .port = 8843});
  moved.route("GET", "/tarvel/info", [](kit::RecordedRequest const&) {
    return kit::Reply::json(200, R"({"name":"Den","model":"Tarvel One","os":"TarvelOS 3.1"})");
  });
  tarvel::TarvelInfo info;
  info.name = "Den";
  info.model = "Tarvel One";
  std::string const fingerprint = *info.fingerprint();

  kit::TestCoreOptions o;
  o.switches.sweep = true;
  o.switches.loopback = false;
  kit::TestCore t(o);
  known::KnownList list;
  for (int i = 0; i < 6; ++i) {
    list.push_back(known::KnownTarvel{std::string(64, char('a' + i)), "Silent " + std::to_string(i), {}, {},
                                      "10.77.0." + std::to_string(11 + i) + ":8843", 1, {}});
  }
  list.push_back(known::KnownTarvel{fingerprint, "Den", "Tarvel One", {}, "10.77.0.50:8843", 1, {}});
  if (!known::KnownTarvels::save(t.core().known_path, list)) return "could not write tarvels.json";

  auto entries = t.run(core::list_tarvels(t.core(), true));
  std::ostringstream out;
  for (auto const& e : entries) {
    out << e.fingerprint.substr(0, 4) << " " << (e.here.reachable ? "reachable" : "offline") << " "
        << e.here.address.value_or("-") << "\n";
  }
  auto counts = tarvel::api::probe_socket_counts();
  out << "lost " << counts.lost << "\n";
  return out.str();
}

TEST(TarvelsRelocate, AMovedTarvelIsFoundWhileEveryOfflineOneSearches) {
  auto r = kit::run_in_private_net(kit::veth_subnet({"10.77.0.200"}), check_all);
  if (r.skipped) GTEST_SKIP() << r.text;
  std::string const want =
      "aaaa offline 10.77.0.11:8843\n"
      "bbbb offline 10.77.0.12:8843\n"
      "cccc offline 10.77.0.13:8843\n"
      "dddd offline 10.77.0.14:8843\n"
      "eeee offline 10.77.0.15:8843\n"
      "ffff offline 10.77.0.16:8843\n";
  ASSERT_TRUE(r.text.starts_with(want)) << r.text;
  std::string rest = r.text.substr(want.size());
  EXPECT_TRUE(rest.ends_with(" reachable 10.77.0.200:8843\nlost 0\n")) << rest;
}

}  // namespace
