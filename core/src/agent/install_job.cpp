#include "agent/install_job.hpp"

#include "core/clock.hpp"
#include "core/tarvels.hpp"
#include "agent/install_job_pipeline.hpp"

namespace corvelle::agent {

namespace {

struct Ending {
  std::string status;                        // "installed", "failed" or "cancelled"
  core::InstallStep step;
  std::optional<core::RemoveFirstReason> reason;
  bool keep_tarvel_message = false;          // cancelled keeps the claim's words
  std::optional<std::string> tarvel_message;
  core::InstallNotice::Outcome notice;
  std::string log_tail;
};

Ending ending_of(JobOutcome const& outcome) {
  Ending e;
  switch (outcome.kind) {
    case JobOutcome::Kind::installed:
      e = {"installed", core::InstallStep::done, std::nullopt, false, outcome.tarvel_message,
           core::InstallNotice::Installed{}, ": installed"};
      break;
    case JobOutcome::Kind::needs_removal:
      e = {"failed", core::InstallStep::failed, outcome.reason, false, outcome.tarvel_message,
           core::InstallNotice::NeedsRemoval{*outcome.reason},
           ": not installed \u2014 the game would have to be removed first"};
      break;
    case JobOutcome::Kind::failed:
      e = {"failed", core::InstallStep::failed, std::nullopt, false,
           outcome.failure_tarvel_message ? outcome.failure_tarvel_message : std::optional(outcome.failure_message),
           core::InstallNotice::Failed{outcome.failure_message}, ": failed \u2014 " + outcome.failure_message};
      break;
    case JobOutcome::Kind::cancelled:
      e = {"cancelled", core::InstallStep::cancelled, std::nullopt, true, std::nullopt,
           core::InstallNotice::Cancelled{}, ": cancelled"};
      break;
  }
  return e;
}

}  // namespace

runtime::Task<void> run_install_job(InstallHandover h) {
  auto agent = h.agent;
  auto core = agent->core;
  auto& host = *agent->host;

  // The claim made the cancel handle and entered it in Core's running jobs; it is entered again here so that
  // this task owns its entry whatever happened in between.
  auto cancel = h.cancel ? h.cancel : std::make_shared<core::JobCancel>();
  core->running_jobs.insert(h.job_id, cancel);

  auto latest = std::make_shared<LatestProgress>();
  JobOutcome outcome = co_await run_pipeline(h, cancel, latest);
  core->running_jobs.erase(h.job_id);
  auto finished_at = core::now_unix_ms();

  Ending e = ending_of(outcome);
  cloud::TarvelJob job = h.claim.job;
  job.progress.reset();
  job.extra["finishedAt"] = json::Value::integer(finished_at);
  job.status = e.status;
  if (!e.keep_tarvel_message) job.tarvel_message = e.tarvel_message;
  if (e.reason) job.extra["removeFirst"] = json::Value(std::string(core::json_text(*e.reason)));
  else job.extra["removeFirst"] = json::Value(nullptr);

  core::JobProgress final_progress{job, e.step, std::nullopt, std::nullopt, e.reason};
  report_final(latest, host, std::move(final_progress));

  if (outcome.kind == JobOutcome::Kind::installed) {
    auto synced = co_await core::tarvel_apps(*core, h.fingerprint);
    (void)synced;  // a failed sync is left to the round's regular checks
  }

  cloud::TarvelJob last = take_latest(latest).value_or(h.claim.job);

  host.log("job " + h.job_id + e.log_tail);

  agent->with_state([&](AgentState& s) {
    s.running_jobs.erase(h.job_id);
    s.busy_tarvels.erase(h.fingerprint);
  });

  if (outcome.kind == JobOutcome::Kind::installed) {
    agent->schedule_tarvel(h.fingerprint, agent->now() + agent->timings.short_check_period, 0);
    host.tarvel_apps_changed(h.claim.job.tarvel_id);
  }

  std::string game = h.claim.app.name.empty() ? h.claim.app.slug : h.claim.app.name;
  host.install_finished(core::InstallNotice{std::move(last), std::move(game), h.tarvel_name, e.notice});
  agent->wake();
}

}  // namespace corvelle::agent
