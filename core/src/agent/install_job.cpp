#include "agent/install_job.hpp"

#include "util/clock.hpp"
#include "core/job_report.hpp"
#include "core/tarvels.hpp"
#include "pipeline/install.hpp"

namespace corvelle::agent {

namespace {

// What the end of the pipeline makes of the job, the log line and the notice.
struct Ending {
  bool installed = false;
  std::string status;  // "installed", "failed" or "cancelled"
  core::InstallStep step = core::InstallStep::failed;
  std::optional<core::RemoveFirstReason> reason;
  bool keeps_tarvel_message = false;  // cancelled: the claim's words stay
  std::optional<std::string> tarvel_message;
  core::InstallNotice::Outcome notice;
  std::string log_tail;
};

Ending ending_of(core::PipelineOutcome const& outcome) {
  Ending e;
  if (auto const* v = outcome.get_if<core::PipelineOutcome::Installed>()) {
    e.installed = true;
    e.status = "installed";
    e.step = core::InstallStep::done;
    e.tarvel_message = v->message;
    e.notice = core::InstallNotice::Installed{};
    e.log_tail = ": installed";
  } else if (auto const* v = outcome.get_if<core::PipelineOutcome::NeedsRemoval>()) {
    e.status = "failed";
    e.reason = v->reason;
    e.tarvel_message = v->message;
    e.notice = core::InstallNotice::NeedsRemoval{v->reason};
    e.log_tail = ": not installed \u2014 the game would have to be removed first";
  } else if (auto const* v = outcome.get_if<core::PipelineOutcome::Failed>()) {
    e.status = "failed";
    e.tarvel_message = v->failure.tarvel_message ? v->failure.tarvel_message : std::optional(v->failure.message);
    e.notice = core::InstallNotice::Failed{v->failure.message};
    e.log_tail = ": failed \u2014 " + v->failure.message;
  } else {
    e.status = "cancelled";
    e.step = core::InstallStep::cancelled;
    e.keeps_tarvel_message = true;
    e.notice = core::InstallNotice::Cancelled{};
    e.log_tail = ": cancelled";
  }
  return e;
}

}  // namespace

runtime::Task<void> run_install_job(InstallHandover h) {
  auto agent = h.agent;
  auto core = agent->core;
  auto& host = *agent->host;

  auto reporter = std::make_shared<core::JobReporter>(agent->host);

  // The claim made the cancel handle and entered it in Core's running jobs, so that a cancel from the page
  // before this point is not lost.
  pipeline::PipelineInputs inputs;
  inputs.core = core;
  inputs.claim = h.claim;
  inputs.claimed_fingerprint = h.fingerprint;
  inputs.cancel = h.cancel;
  inputs.reporter = reporter;
  inputs.remove_first = h.remove_first;
  inputs.switching = h.switching;
  core::PipelineOutcome outcome = co_await pipeline::run_install_pipeline(std::move(inputs));
  core->running_jobs.erase(h.job_id);
  auto finished_at = core::now_unix_ms();

  Ending e = ending_of(outcome);
  cloud::TarvelJob job = h.claim.job;
  job.progress.reset();
  job.extra["finishedAt"] = json::Value::integer(finished_at);
  job.status = e.status;
  if (!e.keeps_tarvel_message) job.tarvel_message = e.tarvel_message;
  if (e.reason) job.extra["removeFirst"] = json::Value(std::string(core::json_text(*e.reason)));
  else job.extra["removeFirst"] = json::Value(nullptr);

  (*reporter)(core::JobProgress{job, e.step, std::nullopt, std::nullopt, e.reason});

  if (e.installed) {
    // The claim's Tarvel (the pipeline checked that the claim names it). A failed sync is left to the
    // round's regular checks.
    auto synced = co_await core::tarvel_apps(*core, h.fingerprint);
    (void)synced;
  }

  auto last = reporter->latest();
  cloud::TarvelJob final_job = last ? std::move(last->job) : h.claim.job;

  host.log("job " + h.job_id + e.log_tail);

  agent->with_state([&](AgentState& s) {
    s.running_jobs.erase(h.job_id);
    s.busy_tarvels.erase(h.fingerprint);
  });

  if (e.installed) {
    agent->schedule_tarvel(h.fingerprint, agent->now() + agent->timings.short_check_period, 0);
    host.tarvel_apps_changed(h.claim.job.tarvel_id);
  }

  std::string game = h.claim.app.name.empty() ? h.claim.app.slug : h.claim.app.name;
  host.install_finished(core::InstallNotice{std::move(final_job), std::move(game), h.tarvel_name, e.notice});
  agent->wake();
}

}  // namespace corvelle::agent
