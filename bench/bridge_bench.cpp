// Page channel: the real program (corvelle-e2e) on the puppet storefront of a sealed desktop; the page itself
// times its calls with performance.now() and reports them. Three rounds, in one page, one after another:
//   - cv_bridge_info (answered on the main thread) 1000 times, each call awaited before the next;
//   - cv_bridge_info in 50 batches of 20 calls at once (each batch awaited whole), with the calls per second;
//   - cv_session_state (a task on the runtime, answered through the main loop) 200 times one after another.
// The page clock may step by whole milliseconds: the mean per call comes from the round's whole time.
//
//   build/bench/bridge_bench [rounds] [--app PROGRAM]
//     rounds default 1, each on a fresh desktop; needs root or user namespaces. --app: another build of the
//     end-to-end program in place of this build's (an older one, for a before and after).
#include "bench.hpp"
#include "kit/desktop/desktop.hpp"
#include "kit/desktop/seal.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace corvelle;
using namespace std::chrono_literals;
namespace bjson = boost::json;

namespace {

// The body of an async function on the puppet page; its value is the figures.
const char* measure = R"JS(
  const invoke = window.__CORVELLE__.core.invoke, now = () => performance.now();
  function figures(times, total) {
    const t = times.slice().sort((a, b) => a - b);
    const at = (q) => t[Math.min(t.length - 1, Math.ceil(q * t.length) - 1)];
    return {n: t.length, p50: at(0.5), p99: at(0.99), max: t[t.length - 1], total: total,
            per_second: t.length / (total / 1000)};
  }
  async function oneByOne(cmd, n) {
    const times = [], start = now();
    for (let i = 0; i < n; i++) {
      const s = now();
      await invoke(cmd);
      times.push(now() - s);
    }
    return figures(times, now() - start);
  }
  async function batches(cmd, count, size) {
    const times = [], start = now();
    for (let b = 0; b < count; b++) {
      const all = [];
      for (let i = 0; i < size; i++) {
        const s = now();
        all.push(invoke(cmd).then(() => { times.push(now() - s); }));
      }
      await Promise.all(all);
    }
    return figures(times, now() - start);
  }
  const s = now();
  await invoke("cv_bridge_info");
  const first = now() - s;
  return {first: first, one_by_one: await oneByOne("cv_bridge_info", 1000),
          batches: await batches("cv_bridge_info", 50, 20),
          task: await oneByOne("cv_session_state", 200)};)JS";

double num(bjson::object const& o, const char* key) { return o.at(key).to_number<double>(); }

void print(const char* name, bjson::object const& f) {
  std::printf("%-34s n %4.0f  p50 %5.1f ms  p99 %5.1f ms  max %5.1f ms  mean %6.3f ms  %7.0f calls/s\n", name,
              num(f, "n"), num(f, "p50"), num(f, "p99"), num(f, "max"), num(f, "total") / num(f, "n"),
              num(f, "per_second"));
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  std::string program_path;
#ifdef CORVELLE_EXE_CORVELLE_E2E
  program_path = CORVELLE_EXE_CORVELLE_E2E;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--app" && i + 1 < argc)
      program_path = argv[++i];
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  std::string why;
  if (!kit::seal_process(why)) {
    std::fprintf(stderr, "bridge_bench needs namespaces of its own: %s\n", why.c_str());
    return 1;
  }
  if (program_path.empty()) {
    std::printf("target bridge_p99: not measured, this build has no corvelle-e2e (goal <= 2 ms) MISSED\n");
    return 0;
  }
  std::printf("page channel of %s on the puppet storefront (X, no GL), timed by the page, %d round%s\n",
              program_path.c_str(), rounds, rounds == 1 ? "" : "s");
  // The worst figure of every round counts.
  double seq_p99 = 0, seq_max = 0, batch_p99 = 0, batch_rate = 1e18, task_p99 = 0;
  bool complete = true;
  for (int r = 0; r < rounds; ++r) {
    kit::Desktop desk;
    desk.download().latest(R"({"version":"0.1.31","minimum":"0.1.0"})");
    auto& program = desk.start({program_path});
    if (!desk.puppet().wait_mark("painted", 60s)) {
      std::fprintf(stderr, "no painted page:\n%s\n", program.output().c_str());
      complete = false;
      break;
    }
    auto out = desk.puppet().eval(measure, 120s);
    program.stop(5s);
    if (!out.resolved() || !out.value.is_object()) {
      std::fprintf(stderr, "the page did not measure: %s\n", out.describe().c_str());
      complete = false;
      break;
    }
    auto const& v = out.value.as_object();
    auto const& seq = v.at("one_by_one").as_object();
    auto const& batch = v.at("batches").as_object();
    auto const& task = v.at("task").as_object();
    std::printf("round %d: first call %.1f ms\n", r + 1, num(v, "first"));
    print("  cv_bridge_info, one by one", seq);
    print("  cv_bridge_info, 50 batches of 20", batch);
    print("  cv_session_state, one by one", task);
    seq_p99 = std::max(seq_p99, num(seq, "p99"));
    seq_max = std::max(seq_max, num(seq, "max"));
    batch_p99 = std::max(batch_p99, num(batch, "p99"));
    batch_rate = std::min(batch_rate, num(batch, "per_second"));
    task_p99 = std::max(task_p99, num(task, "p99"));
  }
  if (!complete) {
    for (auto const* t : {"bridge_p99", "bridge_max", "bridge_batch_p99", "bridge_batch_rate", "task_p99"})
      std::printf("target %s: not measured (see above) MISSED\n", t);
    return 0;
  }
  std::printf("target bridge_p99: %.1f ms (goal <= 2 ms) %s\n", seq_p99, verdict(seq_p99 <= 2));
  std::printf("target bridge_max: %.1f ms (goal <= 5 ms) %s\n", seq_max, verdict(seq_max <= 5));
  std::printf("target bridge_batch_p99: %.1f ms (goal <= 3 ms) %s\n", batch_p99, verdict(batch_p99 <= 3));
  std::printf("target bridge_batch_rate: %.0f calls/s (goal >= 25000) %s\n", batch_rate,
              verdict(batch_rate >= 25000));
  std::printf("target task_p99: %.1f ms (goal <= 2 ms) %s\n", task_p99, verdict(task_p99 <= 2));
  return 0;
}
