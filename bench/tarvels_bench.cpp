// Checking known Tarvels and discovering, under a desktop session's limit of 1024 open files, in a network
// namespace of its own (never on a real network): a /24 behind a veth pair whose other hosts stay silent, and
// one Tarvel at 10.77.0.200 that moved there from 10.77.0.50. Each run, in a fresh namespace:
//   1. core::list_tarvels with check on, one silent known Tarvel;
//   2. the same with six silent known Tarvels and the one that moved;
//   3. two core::discover_tarvels runs at once.
// Prints the times, the peak of open sockets (sampled from /proc/self/fd) and whether the moved Tarvel was
// found, then the targets over all runs.
//     bench/tarvels_bench [runs=10] [--hard]
// By default only the soft limit is set to 1024, as a desktop session does (the runtime may raise it to the
// hard limit); with --hard the hard limit is 1024 too, so the probe-socket limit and the retries alone must do.
#include "bench.hpp"
#include "core/tarvels.hpp"
#include "core/tarvels_discover.hpp"
#include "kit/http_server.hpp"
#include "kit/private_net.hpp"
#include "kit/test_core.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

using namespace corvelle;
namespace known = corvelle::tarvel::known;
using bench::Clock;
using bench::open_sockets;

namespace {

bool hard_limit = false;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Sampler {
  std::atomic<bool> on{true};
  std::atomic<std::size_t> peak{0};
  std::thread t{[this] {
    while (on) {
      std::size_t n = open_sockets();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }};
  std::size_t stop() {
    on = false;
    t.join();
    return peak;
  }
};

known::KnownTarvel silent(int i) {
  return known::KnownTarvel{std::string(64, char('a' + i)), "Silent " + std::to_string(i), {}, {},
                            "10.77.0." + std::to_string(11 + i) + ":8843", 1, {}};
}

// One run; its figures as "key=value" words on one line.
std::string one_run() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 1024;
  if (hard_limit) lim.rlim_max = 1024;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "error=could-not-set-the-limit";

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
  auto& core = t.core();
  std::ostringstream out;
  out.precision(2);
  out << std::fixed;

  // 1. One silent record.
  if (!known::KnownTarvels::save(core.known_path, {silent(0)})) return "error=could-not-write";
  auto start = Clock::now();
  (void)t.run(core::list_tarvels(core, true));
  out << "one=" << secs(Clock::now() - start);

  // 2. Six silent records and the one that moved.
  known::KnownList list;
  for (int i = 0; i < 6; ++i) list.push_back(silent(i));
  list.push_back(known::KnownTarvel{fingerprint, "Den", "Tarvel One", {}, "10.77.0.50:8843", 1, {}});
  if (!known::KnownTarvels::save(core.known_path, list)) return "error=could-not-write";
  Sampler sampler;
  start = Clock::now();
  auto entries = t.run(core::list_tarvels(core, true));
  out << " seven=" << secs(Clock::now() - start) << " peak_sockets_check=" << sampler.stop();
  bool found = !entries.empty() && entries.back().here.reachable &&
               entries.back().here.address == std::optional<std::string>("10.77.0.200:8843");
  out << " moved_found=" << (found ? 1 : 0);

  // 3. Two discovery runs at once (the moved Tarvel is now remembered at its new address).
  std::atomic<int> seen{0};
  core::FoundCallback count = [&](core::DiscoveredTarvel d) {
    if (d.fingerprint == fingerprint) ++seen;
  };
  Sampler sampler2;
  start = Clock::now();
  t.run([](core::Core& core, core::FoundCallback count) -> runtime::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = core::discover_tarvels(core, count);
    auto b = core::discover_tarvels(core, count);
    co_await (std::move(a) && std::move(b));
  }(core, count));
  out << " two_runs=" << secs(Clock::now() - start) << " peak_sockets_discover=" << sampler2.stop()
      << " discover_found=" << seen.load();

  auto counts = tarvel::api::probe_socket_counts();
  out << " socket_retries=" << counts.retried << " probes_lost=" << counts.lost;
  return out.str();
}

double field(std::string const& line, std::string const& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + key.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hard") == 0) hard_limit = true;
    else runs = std::atoi(argv[i]);
  }
  std::printf("limit: soft 1024%s; %d runs\n", hard_limit ? ", hard 1024" : " (hard as the system has it)", runs);
  int found = 0, lost = 0, complete = 0;
  double one_sum = 0, seven_sum = 0;
  for (int i = 0; i < runs; ++i) {
    auto r = kit::run_in_private_net(kit::veth_subnet({"10.77.0.200"}), one_run);
    std::printf("run %d: %s%s\n", i + 1, r.skipped ? "skipped: " : "", r.text.c_str());
    std::fflush(stdout);
    if (r.skipped || r.text.find("error=") != std::string::npos) continue;
    ++complete;
    found += field(r.text, "moved_found") == 1 && field(r.text, "discover_found") == 2;
    lost += static_cast<int>(field(r.text, "probes_lost"));
    one_sum += field(r.text, "one");
    seven_sum += field(r.text, "seven");
  }
  if (complete == 0) {
    std::printf("no run could be made\n");
    return 1;
  }
  double ratio = seven_sum / one_sum;
  bool ok_found = found == runs, ok_lost = lost == 0 && complete == runs, ok_ratio = ratio <= 2.5;
  std::printf("mean check of 1 record %.2f s, of 7 records %.2f s\n", one_sum / complete, seven_sum / complete);
  std::printf("target moved Tarvel found: %d of %d (goal %d of %d) %s\n", found, runs, runs, runs,
              ok_found ? "ok" : "MISSED");
  std::printf("target probes lost to a descriptor failure: %d (goal 0) %s\n", lost, ok_lost ? "ok" : "MISSED");
  std::printf("target 7-record check against 1-record check: %.2fx (goal 2.5x) %s\n", ratio,
              ok_ratio ? "ok" : "MISSED");
  return ok_found && ok_lost && ok_ratio ? 0 : 1;
}
