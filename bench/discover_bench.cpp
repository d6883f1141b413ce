// Discovery sweep benchmark, in a network namespace of its own (never on a real network): a /24 behind a
// veth pair whose other hosts stay silent, one Tarvel at 10.77.0.200 and a web server that is no Tarvel at
// 10.77.0.6. Prints the time until the Tarvel is reported and the time of the whole run, and checks that no
// more than 256 probe sockets are open at once (sampled from /proc/self/fd).
#include "bench.hpp"
#include "kit/http_server.hpp"
#include "kit/private_net.hpp"
#include "kit/test_core.hpp"
#include "tarvel/discover.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace discover = corvelle::tarvel::discover;
namespace kit = corvelle::kit;
using corvelle::bench::Clock;
using corvelle::bench::open_sockets;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string one_run() {
  kit::HttpServer tarvel({.address = "10.77.0.200", .port = 8843});
  tarvel.route("GET", "/tarvel/info", [](kit::RecordedRequest const&) {
    return kit::Reply::json(200, R"({"name":"Den","model":"Tarvel One","os":"TarvelOS 3.1"})");
  });
  kit::HttpServer web({.address = "10.77.0.6", .port = 8843});
  web.fallback([](kit::RecordedRequest const&) { return kit::Reply::text(200, "<html>router</html>"); });

  kit::TestCoreOptions o;
  o.switches.sweep = true;
  o.switches.loopback = false;
  kit::TestCore t(o);

  std::size_t baseline = open_sockets();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      std::size_t n = open_sockets();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  std::atomic<std::int64_t> found_ns{-1};
  auto start = Clock::now();
  discover::DiscoverySink sink = [&](corvelle::tarvel::TarvelProbe) {
    found_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  auto outcome = t.run(discover::run(t.core().lan_client, discover::DiscoveryOptions::make({}, true, false), sink));
  auto whole = Clock::now() - start;
  sampling = false;
  sampler.join();

  std::size_t probes_open = peak > baseline ? peak - baseline : 0;
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << "found " << outcome.found << " after " << (found_ns >= 0 ? found_ns / 1e6 : -1.0)
      << " ms; whole run " << ms(whole) << " ms; peak open probe sockets " << probes_open << " (of "
      << peak << " sockets, " << baseline << " before the run)";
  bool ok = outcome.found == 1 && found_ns >= 0 && found_ns < 300'000'000 && probes_open <= 256;
  out << (ok ? " - ok" : " - NOT MET (target: found in under 300 ms, at most 256 probe sockets)");
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    auto r = kit::run_in_private_net(kit::veth_subnet({"10.77.0.200", "10.77.0.6"}), one_run);
    std::printf("%s%s\n", r.skipped ? "skipped: " : "", r.text.c_str());
    if (r.skipped || r.text.find(" - ok") == std::string::npos) ++failed;
  }
  std::printf("target discover: %d of %d runs met it (goal %d of %d: found in under 300 ms, at most 256 probe "
              "sockets) %s\n",
              runs - failed, runs, runs, runs, failed ? "MISSED" : "ok");
  return failed ? 1 : 0;
}
