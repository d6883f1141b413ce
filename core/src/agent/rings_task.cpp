/*
 * Polls the open asks and turns them into running ask runners. The loop waits on poll_signal,
 * takes a strong agent handle for one pass, then sleeps for the pause. A pass needs a desktop id,
 * checks the back-off under inner_mu, lists the paired Tarvels, reads the asks, lets take_up
 * decide what starts, and spawns the runners. pass_lock keeps passes apart, while inner_mu is held
 * just for short steps between awaits.
 */
#include "agent/rings_task.hpp"

#include "cloud/operations.hpp"
#include "core/tarvels.hpp"
#include "rings/runner.hpp"
#include "runtime/sync.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace corvelle::rings {

using runtime::Task;

namespace {

Task<void> pass(agent::AgentHandle a, std::shared_ptr<agent::RingsState> rings, RingTimings const& t) {
  // Without an id the poke is remembered, not lost: run_round clears the flag and notifies
  // poll_signal again once it has an id.
  if (!a->cached_desktop_id()) {
    rings->poked_before_desktop_id.store(true);
    co_return;
  }

  auto held = co_await rings->pass_lock.lock();
  {
    std::lock_guard lk(rings->inner_mu);
    if (rings->inner.backoff_until && a->now() < *rings->inner.backoff_until) co_return;
  }

  // Read only for a pass that goes on: every remembered Tarvel costs a keyring read.
  auto entries = co_await core::list_tarvels(*a->core, false);
  std::map<std::string, KnownTarget> known;
  // emplace keeps the first entry when two share an id. A name that trims to nothing becomes "a
  // Tarvel".
  for (auto const& e : entries) {
    if (!e.here.paired || !e.tarvel_id) continue;
    std::string name = e.name ? std::string(util::utf8::trim(*e.name)) : std::string();
    if (name.empty()) name = "a Tarvel";
    known.emplace(*e.tarvel_id, KnownTarget{e.fingerprint, std::move(name)});
  }

  auto read = co_await cloud::update_rings(*a->core->cloud);
  if (!read) {
    cloud::CloudError failure = read.error();
    std::string text = failure.text();
    bool log = false;
    {
      std::lock_guard lk(rings->inner_mu);
      if (auto const* api = failure.get_if<cloud::CloudError::Api>()) {
        if (api->status == 429) rings->inner.backoff_until = a->now() + t.backoff_429;
        if (api->status == 404) rings->inner.backoff_until = a->now() + t.backoff_404;
      }
      // The same failure text is logged once, however often it repeats in a row; a successful read
      // clears it, so the failure is logged afresh afterwards.
      if (rings->inner.last_error_text != text) {
        rings->inner.last_error_text = text;
        log = true;
      }
    }
    if (log) a->host->log("update and feedback asks not read: " + text);
    co_return;
  }

  {
    std::lock_guard lk(rings->inner_mu);
    rings->inner.last_error_text.reset();
  }
  for (auto& ring : *read) {
    auto shared = std::make_shared<const cloud::UpdateRing>(std::move(ring));
    std::vector<std::string> lines;
    std::vector<RunnerStart> starts;
    {
      // take_up works on the shared inner state and so runs under the lock; its lines are
      // collected and logged after the lock is released.
      std::lock_guard lk(rings->inner_mu);
      starts = take_up(rings->inner, *shared, known, a->now(), core::now_unix_ms(), t, lines);
    }
    for (auto const& line : lines) a->host->log(line);
    for (auto& s : starts) {
      auto const& target = known.at(s.tarvel_id);
      AskAssignment job;
      job.tarvel_id = s.tarvel_id;
      job.fingerprint = target.fingerprint;
      job.tarvel_name = target.name;
      job.deadline = s.deadline;
      job.rings = rings;
      job.core = a->core;
      job.host = a->host;
      job.ring = shared;
      job.cancel = s.cancel;
      // A weak pointer keeps a spawned runner's clock from holding the agent alive; once the agent
      // is gone it reads the steady clock.
      job.clock = [weak = std::weak_ptr<agent::Agent>(a)] {
        auto strong = weak.lock();
        return strong ? strong->now() : std::chrono::steady_clock::now();
      };
      job.timings = t;
      runtime::spawn(a->executor, run_ask(std::move(job)));
    }
  }
}

}  // namespace

Task<void> run_ring_poller(std::shared_ptr<agent::RingsState> rings, std::weak_ptr<agent::Agent> agent) {
  RingTimings t;
  co_await run_ring_poller(std::move(rings), std::move(agent), t);
}

Task<void> run_ring_poller(std::shared_ptr<agent::RingsState> rings, std::weak_ptr<agent::Agent> agent,
                           RingTimings timings) {
  for (;;) {
    bool poked = co_await rings->poll_signal.wait();
    if (!poked) co_return;
    {
      auto a = agent.lock();
      if (!a) co_return;
      co_await pass(std::move(a), rings, timings);
    }
    co_await runtime::sleep(timings.pause);
  }
}

}  // namespace corvelle::rings

namespace corvelle::agent {

void start_rings_task(AgentHandle const& agent) {
  // The atomic exchange lets one caller through even when several arrive together.
  if (agent->rings_started.exchange(true)) return;
  runtime::spawn(agent->executor, rings::run_ring_poller(agent->rings, agent));
}

}  // namespace corvelle::agent
