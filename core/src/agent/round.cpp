/*
 * Runs the agent's rounds. A round goes from the signed-in user to the heartbeat, the ask poller,
 * the job queue, the left-over jobs, the schedules, the due syncs and finally the claims, and ends
 * early without a user or a desktop id. The steps share AgentState through short with_state calls
 * that don't await, working on copies in between. The queue read early in the round feeds both the
 * reconciling and the claims, and is replaced by a fresh read when a sync asked for an automatic
 * install.
 */
#include "agent/round.hpp"

#include "agent/auto_update.hpp"
#include "agent/claim.hpp"
#include "agent/policy.hpp"
#include "agent/registration.hpp"
#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "core/tarvels.hpp"
#include "core/job_report.hpp"
#include "realtime/channel.hpp"
#include "agent/rings_task.hpp"

#include <map>
#include <set>

namespace corvelle::agent {

namespace {

std::string display_name_of(core::TarvelEntry const& e) { return e.name.value_or("a Tarvel"); }

bool reaches_nothing(core::CoreError const& e) {
  return e.code == core::codes::tarvel_unreachable.text() || e.code == core::codes::tarvel_unauthorized.text();
}

// Each left-over job gets one report: installed if its Tarvel shows the build, failed otherwise. A
// Tarvel that isn't found, isn't paired or can't be read counts as not showing it, so its jobs are
// reported failed.
runtime::Task<void> reconcile(AgentHandle agent, std::vector<cloud::TarvelJob> const& jobs, std::string desktop) {
  auto& host = *agent->host;
  auto running = agent->with_state([](AgentState const& s) { return s.running_jobs; });
  std::map<std::string, std::optional<std::vector<core::SyncedApp>>> apps_by_tarvel;
  std::optional<std::vector<core::TarvelEntry>> entries;  // read once, when a left-over job needs them
  for (auto const& job : jobs) {
    if (!left_over(job, desktop, running)) continue;
    auto known = apps_by_tarvel.find(job.tarvel_id);
    if (known == apps_by_tarvel.end()) {
      std::optional<std::vector<core::SyncedApp>> items;
      if (!entries) entries = co_await core::list_tarvels(*agent->core, false);
      auto it = std::find_if(entries->begin(), entries->end(), [&](core::TarvelEntry const& e) {
        return e.here.paired && e.tarvel_id && *e.tarvel_id == job.tarvel_id;
      });
      if (it != entries->end()) {
        auto apps = co_await core::tarvel_apps(*agent->core, it->fingerprint);
        if (apps) {
          items = std::move(apps->items);
        } else {
          host.log("job " + job.id + ": its Tarvel could not be read to see whether it landed: " +
                   core::display_error(apps.error()));
        }
      }
      // A failed read is cached as nullopt too, so three jobs on one unreachable Tarvel cost one
      // attempt and one log line.
      known = apps_by_tarvel.emplace(job.tarvel_id, std::move(items)).first;
    }
    bool landed = known->second && tarvel_has_build(job, *known->second);
    auto reported = co_await cloud::report_job(*agent->core->cloud, job.id, left_over_report(landed));
    if (!reported) {
      host.log("job " + job.id + " could not be reported: " + reported.error().text());
    } else if (landed) {
      host.log("job " + job.id + " was left unfinished by a previous run, and the Tarvel has its build; reported installed");
    } else {
      host.log("job " + job.id + " was left unfinished by a previous run; reported failed");
    }
  }
}

// Syncs one due Tarvel and looks after its games; true when an automatic install was asked for.
runtime::Task<bool> sync_tarvel(AgentHandle agent, core::TarvelEntry const& entry, std::string const& user_id) {
  auto& host = *agent->host;
  std::string fp = entry.fingerprint;
  std::string display = display_name_of(entry);
  auto apps = co_await core::tarvel_apps(*agent->core, fp);
  if (!apps) {
    // Without a schedule this is the first failure, n = 1, and the delay is retry_base; a stored
    // count of 2 gives n = 3 and four times retry_base, held to retry_cap.
    auto n = agent->with_state([&](AgentState const& s) {
      auto it = s.schedules.find(fp);
      return next_failures(it == s.schedules.end() ? std::nullopt : std::optional(it->second.failures));
    });
    auto next = agent->now() + retry_delay(agent->timings.retry_base, agent->timings.retry_cap, n);
    bool changed = false;
    // Only these two errors mark the Tarvel unreachable; another failure sets its next check and
    // count without saying anything about reach.
    if (reaches_nothing(apps.error())) changed = agent->schedule_tarvel_reachable(fp, next, n, Reach::unreachable);
    else agent->schedule_tarvel(fp, next, n);
    host.log(display + " not synced: " + core::display_error(apps.error()));
    if (changed) host.tarvels_changed();
    co_return false;
  }
  bool auto_update = apps->sync.tarvel.auto_update;
  auto period = auto_update ? agent->timings.short_check_period : agent->timings.check_period;
  // A success sets the failure count back to 0, so the next failure starts again from retry_base.
  bool changed = agent->schedule_tarvel_reachable(fp, agent->now() + period, 0, Reach::reachable);
  host.log("synced " + display + ": " + std::to_string(apps->items.size()) + " of your games on it, " +
           std::to_string(apps->sync.due.size()) + " update(s) due");
  host.tarvel_apps_changed(apps->tarvel_id);
  if (changed) host.tarvels_changed();
  if (auto_update) {
    if (apps->sync.due.empty()) co_return false;
    co_return co_await install_due_updates(agent, fp, display, apps->sync.due);
  }
  co_await look_for_new_builds(agent, fp, apps->tarvel_id, display, entry.name, user_id);
  co_return false;
}

}  // namespace

std::string left_over_report(bool installed) {
  core::JobReport report;
  if (installed) {
    report.status = core::JobStatus::installed;
  } else {
    report.status = core::JobStatus::failed;
    report.tarvel_message = "Corvelle was closed before this install finished.";
  }
  return core::write_job_report(report);
}

runtime::Task<std::optional<std::vector<cloud::TarvelJob>>> read_job_queue(AgentHandle agent) {
  auto jobs = co_await cloud::jobs(*agent->core->cloud, std::nullopt, true);
  if (!jobs) {
    agent->host->log("queue not read: " + jobs.error().text());
    co_return std::nullopt;
  }
  // jobs_read_at moves only on success, so a failed read doesn't count as recent and the next
  // round tries again.
  auto at = agent->now();
  agent->with_state([&](AgentState& s) { s.jobs_read_at = at; });
  co_return std::move(*jobs);
}

runtime::Task<void> run_round(AgentHandle agent) {
  auto held = co_await agent->round_lock.lock();
  auto& host = *agent->host;

  auto user = co_await cloud::user_id(*agent->core->cloud);
  // A failed lookup and an answer without an id end the round alike, after forgetting the account.
  if (!user || !*user) {
    agent->forget_account();
    co_return;
  }
  std::string user_id = **user;

  // Heartbeat.
  bool background = host.background_enabled();
  auto failure = host.update_failure();
  auto last = agent->with_state([](AgentState const& s) { return s.last_registration; });
  if (!heartbeat_skippable(last, agent->now(), agent->timings.heartbeat_period, background, failure)) {
    auto sent = co_await register_desktop(agent);
    // A failed heartbeat doesn't end the round by itself, since an id from an earlier registration
    // stays usable.
    if (!sent) host.log("heartbeat not sent: " + sent.error().text());
  }
  auto desktop = agent->cached_desktop_id();
  if (!desktop) co_return;

  // While the realtime channel is down the ask poller reads the asks every round; a poke that found no desktop
  // id yet is given again now.
  bool missed_poke = agent->rings->poked_before_desktop_id.exchange(false);
  if (!agent->realtime->live.load() || missed_poke) {
    start_rings_task(agent);
    agent->rings->poll_signal.notify();
  }

  // Job queue.
  auto now = agent->now();
  // The first round reads the queue however recent the last read is, because reconcile needs it.
  // In later rounds, with a period of 60 s, a read 40 s old leaves jobs empty, which also skips
  // the claims unless an automatic install brings a new read.
  auto [first_round, recent] = agent->with_state([&](AgentState const& s) {
    bool r = s.jobs_read_at && now - *s.jobs_read_at < agent->timings.queue_period;
    return std::pair(!s.first_round_done, r);
  });
  std::optional<std::vector<cloud::TarvelJob>> jobs;
  if (!recent || first_round) jobs = co_await read_job_queue(agent);

  // first_round_done is set only after a queue was read and reconciled; if the read fails, the
  // next round counts as the first again.
  if (first_round && jobs) {
    co_await reconcile(agent, *jobs, *desktop);
    agent->with_state([](AgentState& s) { s.first_round_done = true; });
  }

  // Known Tarvels; schedules of Tarvels no longer paired go, and so do their entries in the update watch.
  auto entries = co_await core::list_tarvels(*agent->core, false);
  std::vector<core::TarvelEntry> paired;
  std::set<std::string> paired_fps;
  for (auto& e : entries) {
    if (!e.here.paired) continue;
    // The fingerprint is copied before the entry is moved from.
    paired_fps.insert(e.fingerprint);
    paired.push_back(std::move(e));
  }
  bool removed = agent->with_state([&](AgentState& s) {
    return std::erase_if(s.schedules, [&](auto const& kv) { return !paired_fps.contains(kv.first); }) > 0;
  });
  if (removed) co_await prune_update_watch(agent, paired_fps);

  // Per-Tarvel sync.
  bool auto_started = false;
  for (auto const& entry : paired) {
    auto at = agent->now();
    // A Tarvel without a schedule is due at once; a busy one is passed over and its schedule stays
    // as it is.
    bool due = agent->with_state([&](AgentState const& s) {
      if (s.busy_tarvels.contains(entry.fingerprint)) return false;
      auto it = s.schedules.find(entry.fingerprint);
      return it == s.schedules.end() || at >= it->second.next_check;
    });
    if (!due) continue;
    if (co_await sync_tarvel(agent, entry, user_id)) auto_started = true;
  }

  // The new read lets this same round claim the jobs just asked for. If it fails, jobs becomes
  // empty and nothing is claimed this round.
  if (auto_started) jobs = co_await read_job_queue(agent);

  // Claims, oldest job first.
  if (jobs) {
    // Listed again because the syncs above are awaited, and pairings or names can have changed
    // meanwhile.
    auto again = co_await core::list_tarvels(*agent->core, false);
    auto targets = claim_targets(again);
    auto chosen = agent->with_state(
        [&](AgentState const& s) { return jobs_to_claim(*jobs, targets, s.never_claim, s.running_jobs); });
    for (auto const& job : chosen) {
      // at finds its entry, since jobs_to_claim picks only jobs whose Tarvel is among these
      // targets.
      auto const& target = targets.at(job.tarvel_id);
      (void)co_await claim_job(agent, job.id, target.fingerprint, target.name);
    }
  }
}

runtime::Task<void> run_agent(AgentHandle agent) {
  start_rings_task(agent);
  if (!agent->realtime_started.exchange(true)) {
    std::weak_ptr<Agent> weak = agent;
    runtime::spawn(agent->executor, realtime::run_realtime(agent->app_version, agent->timings.realtime_retry_base,
                                                           agent->core, agent->host, agent->realtime, weak));
  }
  for (;;) {
    co_await run_round(agent);
    auto woken = agent->wake_signal.wait();
    std::optional<std::chrono::steady_clock::duration> period = agent->timings.round_period;
    (void)co_await runtime::race(std::move(woken), period);
  }
}

}  // namespace corvelle::agent
