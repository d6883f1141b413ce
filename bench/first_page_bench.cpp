// First page: how long the app takes from its start to a painted storefront, next to a bare window with one
// web view (e2e_probe_window) on the same desktop setup. Each run gets a fresh sealed desktop (fresh home,
// so no cache); the two programs take turns; the time is from spawn to the puppet page's "painted" post (two
// animation frames after load), as the test server receives it. 10 s after that post each program's own
// resident memory (VmRSS, not its web processes') is read, in the default mode (without GL).
//
//   build/bench/first_page_bench [runs] [--wayland] [--app PROGRAM]
//     runs of each program, default 10; needs root or user namespaces. --wayland: on a headless weston with
//     GDK_BACKEND=wayland and no X server, without GL only (the kit's default there too). --app: another build
//     of the end-to-end program in place of this build's (an older one, for a before and after).
#include "bench.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/desktop/seal.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace corvelle;
using namespace std::chrono_literals;
using bench::Clock;
using bench::median;

namespace {

struct Run {
  std::optional<double> ms;  // none: no painted page within the time limit
  std::string url;           // where the painted page was
  bool navigated = false;    // the app showed its built-in page before the storefront
  long rss_kib = -1;         // the program's own resident memory 10 s after the painted post (not its web processes)
};

Run one(std::vector<std::string> argv, bool gl, kit::Session session, bool memory) {
  kit::DesktopOptions options;
  options.gl_compositing = gl;
  options.session = session;
  kit::Desktop desk(options);
  // A release record that lets this version through, as the real download host would.
  desk.download().latest(R"({"version":"0.1.31","minimum":"0.1.0"})");
  auto start = Clock::now();
  auto& program = desk.start(argv);
  auto painted = desk.puppet().wait_mark("painted", 60s);
  Run r;
  if (getenv("FIRST_PAGE_DETAIL"))
    for (auto& m : desk.puppet().marks())
      std::fprintf(stderr, "  %s %s +%.0f ms (page clock %s)\n", argv[0].c_str(), m.name.c_str(),
                   std::chrono::duration<double, std::milli>(m.received - start).count(),
                   boost::json::serialize(m.data).c_str());
  if (painted) {
    r.ms = std::chrono::duration<double, std::milli>(painted->received - start).count();
    r.url = painted->url;
    // The release check asks the download host; the site check asks the store with the app's own client.
    r.navigated = !desk.download().requests("/desktop/latest.json").empty();
    for (auto& q : desk.store().requests())
      if (q.header("user-agent").value_or("").rfind("Corvelle-Desktop", 0) == 0) r.navigated = true;
    if (memory) {
      std::this_thread::sleep_until(painted->received + 10s);
      r.rss_kib = bench::status_kib(program.pid(), "VmRSS:");
    }
  } else {
    std::fprintf(stderr, "no painted page from %s:\n%s\n", argv[0].c_str(), program.output().c_str());
  }
  program.stop(5s);
  return r;
}

void print(const char* name, std::vector<double> const& v) {
  if (v.empty()) return;
  std::printf("%-6s median %7.1f ms  min %7.1f  max %7.1f  (%zu runs)\n", name, median(v),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  auto session = kit::Session::x11;
  std::string other_app;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--wayland")
      session = kit::Session::wayland;
    else if (a == "--app" && i + 1 < argc)
      other_app = argv[++i];
    else
      runs = std::atoi(argv[i]);
  }
  bool wayland = session == kit::Session::wayland;
  std::string target = wayland ? "first_page_wayland" : "first_page";
  std::string why;
  if (!kit::seal_process(why)) {
    std::fprintf(stderr, "first_page_bench needs namespaces of its own: %s\n", why.c_str());
    return 1;
  }
#ifdef CORVELLE_EXE_CORVELLE_E2E
  std::vector<std::string> app = {CORVELLE_EXE_CORVELLE_E2E};
#else
  std::vector<std::string> app;
#endif
  if (!other_app.empty()) app = {other_app};
  std::printf("first page on %s, spawn to painted puppet page, fresh home each run, %d runs each\n",
              wayland ? "Wayland (headless weston)" : "X (Xvfb)", runs);
  std::optional<double> ratio, rss_more_mib;
  bool navigated = false, complete = true;
  std::string app_url;
  // The kit's desktop draws without GL (its default); with software GL every new web process pays about a
  // second more, which hides the app's own share. Both are measured, the target on the default.
  std::vector<bool> modes = {false};
  if (!wayland) modes.push_back(true);
  for (bool gl : modes) {
    std::vector<double> bare_ms, app_ms, bare_rss, app_rss;
    for (int i = 0; i < runs; ++i) {
      auto b = one({CORVELLE_E2E_PROBE}, gl, session, !gl);
      if (b.ms) bare_ms.push_back(*b.ms);
      if (b.rss_kib > 0) bare_rss.push_back(static_cast<double>(b.rss_kib) / 1024);
      if (!app.empty()) {
        auto a = one(app, gl, session, !gl);
        if (a.ms) app_ms.push_back(*a.ms);
        if (a.rss_kib > 0) app_rss.push_back(static_cast<double>(a.rss_kib) / 1024);
        navigated = navigated || a.navigated;
        app_url = a.url;
      }
    }
    std::printf("%s:\n", gl ? "with GL compositing (software GL)" : "without GL compositing (the kit's default)");
    print("bare", bare_ms);
    print("app", app_ms);
    if (!app.empty() && !bare_ms.empty() && !app_ms.empty())
      std::printf("  app / bare: %.2fx\n", median(app_ms) / median(bare_ms));
    if (!bare_rss.empty() && !app_rss.empty())
      std::printf("  resident memory of the program's own process 10 s after painting (median): bare %.1f MiB, "
                  "app %.1f MiB, %+.1f MiB\n",
                  median(bare_rss), median(app_rss), median(app_rss) - median(bare_rss));
    if (!gl) {
      complete = bare_ms.size() == static_cast<std::size_t>(runs) && app_ms.size() == static_cast<std::size_t>(runs);
      if (complete && !app.empty()) ratio = median(app_ms) / median(bare_ms);
      if (complete && !app.empty() && !bare_rss.empty() && !app_rss.empty())
        rss_more_mib = median(app_rss) - median(bare_rss);
    }
  }
  if (app.empty()) {
    std::printf("target %s: not measured, this build has no corvelle-e2e (goal <= 1.10x bare) MISSED\n",
                target.c_str());
    std::printf("target %s_memory: not measured (goal <= +16 MiB over bare) MISSED\n", target.c_str());
    return 0;
  }
  std::printf("app's page: %s; its navigation (release check, site check) %s in the path\n", app_url.c_str(),
              navigated ? "was" : "was not");
  if (ratio)
    std::printf("target %s: %.2fx bare (goal <= 1.10x) %s\n", target.c_str(), *ratio, *ratio <= 1.1 ? "ok" : "MISSED");
  else
    std::printf("target %s: some runs painted nothing (goal <= 1.10x) MISSED\n", target.c_str());
  if (rss_more_mib)
    std::printf("target %s_memory: %+.1f MiB over bare (goal <= +16 MiB) %s\n", target.c_str(), *rss_more_mib,
                *rss_more_mib <= 16 ? "ok" : "MISSED");
  else
    std::printf("target %s_memory: not measured (goal <= +16 MiB over bare) MISSED\n", target.c_str());
  return 0;
}
