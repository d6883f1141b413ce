// The background agent at rest and when woken: the fake service and one paired fake Tarvel on loopback
// (automatic updates on, nothing due, an empty queue, no asks), the agent in the test kit's helper process.
//
//   build/bench/agent_bench [idle seconds]     (60 by default)
//
// Idle CPU: after the first round, the agent process's CPU time over the idle period, beside the same process
// with the agent not started, both measured in the same run. Wake-up: 50 wakes while the loop waits, each timed
// from the wake to the queue read reaching the fake service. Memory: RSS growth over the idle period, and over
// 1,000 rounds at 20 ms periods after the first 50.
#include "bench.hpp"
#include "cloud/records_session.hpp"
#include "json/record.hpp"
#include "kit/child_process.hpp"
#include "kit/fake_service.hpp"
#include "kit/fake_tarvel.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace corvelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Setup {
  std::filesystem::path root;
  std::filesystem::path ca;
  std::filesystem::path seed;
};

// Counts the queue reads and remembers when the last one arrived.
struct QueueReads {
  std::atomic<std::uint64_t> count{0};
  std::atomic<Clock::rep> last{0};
};

std::vector<std::string> helper_args(Setup const& s, std::string const& name, kit::FakeService const& service,
                                     std::vector<std::string> extra) {
  auto data = s.root / name / "data";
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(s.root / "tarvels.json", data / "tarvels.json",
                             std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> args{"--data",  data.string(), "--cache", (s.root / name / "cache").string(),
                                "--service", service.base(), "--ca", s.ca.string(), "--memory-store",
                                "--seed-file", s.seed.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

void target(char const* name, double measured, char const* unit, double goal) {
  std::printf("target %s: %.2f %s (goal %.2f %s) %s\n", name, measured, unit, goal, unit,
              measured <= goal ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  bench::connect_directly();
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char tmpl[] = "/tmp/corvelle-agent-bench.XXXXXX";
  Setup s{::mkdtemp(tmpl), {}, {}};

  kit::FakeService service;
  kit::FakeTarvel tarvel;
  auto fp = tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  service.set_tarvel(fp, boost::json::object{{"id", "01HTARVELBENCH"}, {"fingerprint", fp}, {"name", "Living room"},
                                             {"autoUpdate", true}});
  auto reads = std::make_shared<QueueReads>();
  service.script("GET", "/v1/me/tarvel-jobs",
                 kit::Handler([reads](kit::RecordedRequest const&) {
                   reads->last = Clock::now().time_since_epoch().count();
                   ++reads->count;
                   return kit::Reply::json(200, R"({"items":[]})");
                 }),
                 0);

  tarvel::known::KnownTarvel record;
  record.fingerprint = fp;
  record.name = "Living room";
  record.model = "Tarvel One";
  record.address = tarvel.address();
  record.tarvel_id = "01HTARVELBENCH";
  (void)tarvel::known::KnownTarvels::save(s.root / "tarvels.json", {record});
  s.ca = s.root / "ca.pem";
  std::ofstream(s.ca) << kit::FakeService::ca_pem();
  s.seed = s.root / "seed";
  {
    auto pair = service.issue_session();
    std::ofstream seed(s.seed);
    seed << "session\t" << json::write(cloud::StoredSession::from(pair)) << "\n";
    seed << "session-access\t" << json::write(cloud::AccessToken::from(pair)) << "\n";
    seed << "tarvel-token." << fp << "\t" << tarvel.token() << "\n";
  }
  std::string helper = CORVELLE_AGENT_HELPER;

  // ---- idle: the agent at its real periods beside the same process without it ----
  kit::ChildProcess with(helper, helper_args(s, "with", service, {}));
  kit::ChildProcess without(helper, helper_args(s, "without", service, {"--no-agent"}));
  auto synced = [](std::string const& l) { return l.rfind("host log synced Living room", 0) == 0; };
  if (!with.wait_for_line(synced, 30s) ||
      !without.wait_for_line([](std::string const& l) { return l == "ready"; }, 30s)) {
    std::fprintf(stderr, "the helpers did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the first round's tail (the new-build look, the claims)
  auto cpu_with0 = kit::process_cpu_time(with.pid());
  auto cpu_without0 = kit::process_cpu_time(without.pid());
  auto rss0 = kit::process_rss_bytes(with.pid());
  auto reads0 = reads->count.load();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double per_minute = 60.0 / idle_seconds;
  double cpu_with = (kit::process_cpu_time(with.pid()) - cpu_with0).count() / 1000.0 * per_minute;
  double cpu_without = (kit::process_cpu_time(without.pid()) - cpu_without0).count() / 1000.0 * per_minute;
  double idle_growth = (double(kit::process_rss_bytes(with.pid())) - double(rss0)) / (1024.0 * 1024.0);
  std::printf("idle: %d s, %llu rounds read the queue\n", idle_seconds,
              static_cast<unsigned long long>(reads->count.load() - reads0));
  std::printf("idle CPU with the agent: %.2f ms per minute; without it: %.2f ms per minute\n", cpu_with, cpu_without);
  std::printf("idle RSS growth: %.3f MiB\n", idle_growth);

  // ---- wake-up latency, while the loop waits ----
  std::vector<double> latencies;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);  // the previous round has ended; the loop waits
    auto before = reads->count.load();
    auto t0 = Clock::now();
    with.send_line("wake");
    if (!wait_until([&] { return reads->count.load() > before; }, 5s)) {
      std::fprintf(stderr, "wake %d was not answered\n", i);
      return 1;
    }
    auto at = Clock::time_point(Clock::duration(reads->last.load()));
    latencies.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  double median = (latencies[24] + latencies[25]) / 2, max = latencies.back();
  std::printf("wake to queue read: median %.2f ms, max %.2f ms\n", median, max);
  with.kill();
  without.kill();

  // ---- memory over 1,000 rounds at 20 ms periods ----
  kit::ChildProcess fast(helper, helper_args(s, "fast", service,
                                             {"--round-ms", "20", "--queue-ms", "0", "--heartbeat-ms", "20",
                                              "--check-ms", "20", "--short-check-ms", "20", "--retry-ms", "20",
                                              "--retry-cap-ms", "20"}));
  auto start = reads->count.load();
  if (!wait_until([&] { return reads->count.load() >= start + 50; }, 60s)) return 1;
  auto rss_before = kit::process_rss_bytes(fast.pid());
  auto t0 = Clock::now();
  if (!wait_until([&] { return reads->count.load() >= start + 1050; }, 600s)) return 1;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double rounds_growth = (double(kit::process_rss_bytes(fast.pid())) - double(rss_before)) / (1024.0 * 1024.0);
  std::printf("1000 rounds at 20 ms periods in %.1f s; RSS growth %.3f MiB\n", secs, rounds_growth);
  fast.kill();

  target("idle CPU per minute", cpu_with, "ms", 60);
  target("wake to queue read, max", max, "ms", 50);
  target("RSS growth over the idle period", idle_growth, "MiB", 4);
  target("RSS growth over 1000 rounds", rounds_growth, "MiB", 4);
  std::error_code ec;
  std::filesystem::remove_all(s.root, ec);
  return 0;
}
