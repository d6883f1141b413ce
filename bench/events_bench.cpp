// Events: the real main window, page bridge and Host in one program, on the puppet storefront of a sealed
// desktop. Four runtime threads call Host::job_progress 10,000 times at once (2,500 each, one job each, the
// bytes counting up); the page counts the cv:job events it hears and checks their order per job; a 5 ms
// main-loop timer records how late it ran at worst meanwhile. The program's own resident memory (VmRSS, not its
// web process's) is read before the calls and again 2 s after the page heard the last event. With more than one
// round the same calls come again once the page heard the last round's: memory the program keeps per event grows
// again each round, memory it only needed at once for a round's queue does not; the target is the first round's.
// The puppet page is opened quiet: otherwise it reports every event it hears to the test kit, which keeps each
// one in this same process (about 2.7 KiB an event), and the figure would be the kit's record, not the program's.
//
//   build/bench/events_bench [calls] [rounds]      (default 10000 and 1; needs root or user namespaces)
#include "bench.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/desktop/seal.hpp"

#include "host/app_host.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "shell/scheme.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

using namespace corvelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

namespace {

constexpr int threads = 4;
std::atomic<bool> measuring{false};
std::atomic<gint64> worst_late_us{0};
gint64 last_tick = 0;

gboolean tick(gpointer) {
  gint64 now = g_get_monotonic_time();
  if (measuring && last_tick) {
    gint64 late = now - last_tick - 5000;
    if (late > worst_late_us) worst_late_us = late;
  }
  last_tick = now;
  return G_SOURCE_CONTINUE;
}

const char* checker = R"JS(
  window.__check = {count: 0, disorder: 0, last: {}};
  await window.__CORVELLE__.event.listen("cv:job", (e) => {
    const c = window.__check, id = e.payload.job.id, done = e.payload.bytesDone;
    c.count++;
    if (id in c.last && done !== c.last[id] + 1) c.disorder++;
    c.last[id] = done;
  });
  return true;)JS";

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::string why;
  if (!kit::seal_process(why)) {
    std::fprintf(stderr, "events_bench needs namespaces of its own: %s\n", why.c_str());
    return 1;
  }
  kit::Desktop desk;
  gtk_init(&argc, &argv);
  lib::mark_main_thread();

  lib::BuildSettings build;
  build.program = "events-bench";
  build.site_origin = desk.origin(kit::TestHost::store);
  build.service_base = desk.origin(kit::TestHost::api);
  build.download_base = desk.origin(kit::TestHost::download);
  build.version = "0.1.31";
  auto app = std::make_unique<lib::App>(build, std::vector<std::string>{argv[0]}, argv[0]);
  app->log.set(std::make_shared<log::Log>(desk.app_log_dir()));
  app->settings.set(std::make_shared<settings::Settings>(desk.config_home() / "settings.json", settings::Stored{}));
  app->shell.set(std::make_shared<shell::Shell>(build.site_origin, build.version, std::nullopt));
  WebKitWebContext* context = webkit_web_context_new();
  shell::register_builtin_scheme(context);
  app->set_main_window(std::make_unique<shell::MainWindow>(*app, context, nullptr, nullptr));
  g_object_unref(context);
  auto& window = *app->main_window();
  window.load(desk.origin(kit::TestHost::store) + "/library?puppet-quiet");
  window.show_and_focus();
  host::AppHost host(*app);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(5, tick, nullptr);

  struct Result {
    bool painted = false, checker = false;
    std::int64_t count = 0, disorder = 0;
    double deliver_ms = 0;
    long rss_before_kib = -1, rss_after_kib = -1;
    std::vector<long> rss_rounds_kib;  // after each round, 2 s after its last event
    std::string note;
  } result;

  std::thread conductor([&] {
    auto& puppet = desk.puppet();
    result.painted = puppet.wait_mark("painted", 60s).has_value();
    if (result.painted) {
      auto installed = puppet.eval(checker);
      result.checker = installed.resolved();
      if (!result.checker) result.note = installed.describe();
    }
    if (result.checker) {
      runtime::Runtime rt(threads);
      int per = calls / threads;
      result.rss_before_kib = bench::status_kib("VmRSS:");
      for (int round = 0; round < rounds; ++round) {
        std::latch go(threads + 1);
        for (int t = 0; t < threads; ++t) {
          boost::asio::post(rt.executor(), [&, t, round] {
            go.arrive_and_wait();
            for (int i = 0; i < per; ++i) {
              core::JobProgress p;
              p.job.id = "job-" + std::to_string(t);
              p.job.tarvel_id = "tarvel-1";
              p.job.app_id = "app-" + std::to_string(t);
              p.job.status = "running";
              p.step = core::InstallStep::downloading;
              p.bytes_done = static_cast<std::uint64_t>(round * per + i + 1);
              p.bytes_total = static_cast<std::uint64_t>(rounds * per);
              host.job_progress(std::move(p));
            }
          });
        }
        measuring = true;
        auto start = Clock::now();
        go.arrive_and_wait();
        auto deadline = start + 120s;
        std::int64_t want = static_cast<std::int64_t>(per) * threads * (round + 1);
        while (Clock::now() < deadline) {
          auto seen = puppet.eval("return [window.__check.count, window.__check.disorder];");
          if (seen.resolved() && seen.value.is_array()) {
            result.count = seen.value.as_array().at(0).to_number<std::int64_t>();
            result.disorder = seen.value.as_array().at(1).to_number<std::int64_t>();
            if (result.count >= want) break;
          }
          std::this_thread::sleep_for(20ms);
        }
        if (round == 0) result.deliver_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        measuring = false;
        std::this_thread::sleep_for(2s);
        result.rss_rounds_kib.push_back(bench::status_kib("VmRSS:"));
        if (result.count < want) break;
      }
      result.rss_after_kib = result.rss_rounds_kib.front();
    }
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  conductor.join();

  int expected = calls / threads * threads;
  std::printf("events: %d Host::job_progress calls from %d runtime threads at once, %d round(s)\n", expected,
              threads, rounds);
  if (!result.painted || !result.checker) {
    std::printf("the puppet page did not come up: %s\n", result.note.c_str());
    std::printf("target events_in_order: not measured (goal %d in order) MISSED\n", expected);
    std::printf("target main_loop_stall: not measured (goal <= 50 ms) MISSED\n");
    std::printf("target events_memory: not measured (goal <= +8 MiB) MISSED\n");
    return 0;
  }
  double worst_ms = static_cast<double>(worst_late_us.load()) / 1000.0;
  std::printf("page heard %lld cv:job events, %lld out of order, the first round's within %.0f ms (page polled every "
              "20 ms)\n",
              static_cast<long long>(result.count), static_cast<long long>(result.disorder), result.deliver_ms);
  std::printf("worst lateness of a 5 ms main-loop timer meanwhile: %.1f ms\n", worst_ms);
  bool in_order = result.count == static_cast<std::int64_t>(expected) * rounds && result.disorder == 0;
  std::printf("target events_in_order: %lld of %d, %lld out of order (goal all in order) %s\n",
              static_cast<long long>(result.count), expected * rounds, static_cast<long long>(result.disorder),
              in_order ? "ok" : "MISSED");
  std::printf("target main_loop_stall: %.1f ms (goal <= 50 ms) %s\n", worst_ms, worst_ms <= 50 ? "ok" : "MISSED");
  double growth_mib = static_cast<double>(result.rss_after_kib - result.rss_before_kib) / 1024;
  std::printf("resident memory of this process: %.1f MiB before the calls, %.1f MiB 2 s after the last event\n",
              static_cast<double>(result.rss_before_kib) / 1024, static_cast<double>(result.rss_after_kib) / 1024);
  for (std::size_t r = 1; r < result.rss_rounds_kib.size(); ++r)
    std::printf("round %zu: %.1f MiB, %+.1f MiB over the round before\n", r + 1,
                static_cast<double>(result.rss_rounds_kib[r]) / 1024,
                static_cast<double>(result.rss_rounds_kib[r] - result.rss_rounds_kib[r - 1]) / 1024);
  std::printf("target events_memory: %+.1f MiB (goal <= +8 MiB) %s\n", growth_mib, growth_mib <= 8 ? "ok" : "MISSED");
  app->set_main_window(nullptr);
  return 0;
}
