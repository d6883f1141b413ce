/*
 * Takes a queued job from a link or a round to a running install. run_job_link calls start_job,
 * which finds the paired Tarvel and calls claim_job, and errors travel back the same way.
 * claim_job marks the Tarvel busy and the job running before its request. A refusal takes both
 * marks back, while after a success they stay until the install job clears them.
 */
#include "agent/claim.hpp"

#include "agent/install_job.hpp"
#include "agent/registration.hpp"
#include "cloud/operations.hpp"
#include "core/tarvels.hpp"

namespace corvelle::agent {

namespace {

enum class Refusal { retry_later, tarvel_not_reached, never_again };

// Sorts a failed claim by whether asking again can help. An error that is not an API answer, or a
// status such as 500, leaves the job open for a later try.
Refusal refusal_of(cloud::CloudError const& e) {
  auto const* api = e.get_if<cloud::CloudError::Api>();
  if (!api) return Refusal::retry_later;
  // Must come before the general 403 test, or a job whose Tarvel was merely not reached would be
  // put into never_claim.
  if (api->status == 403 && api->code == "tarvel_not_reached") return Refusal::tarvel_not_reached;
  if (api->status == 403 || api->status == 404 || api->status == 409) return Refusal::never_again;
  return Refusal::retry_later;
}

}  // namespace

runtime::Task<core::CoreResult<bool>> claim_job(AgentHandle agent, std::string job_id, std::string fingerprint,
                                                std::optional<std::string> tarvel_name) {
  // The job counts as running here from the moment its Tarvel is marked busy: a round that reads the queue
  // while the claim is under way must not take it for a job an earlier run left unfinished.
  bool counted = false;
  bool busy = agent->with_state([&](AgentState& s) {
    if (!s.busy_tarvels.insert(fingerprint).second) return true;
    // False when the id was already in the set. The refusal and the change of id below then leave
    // that earlier mark alone.
    counted = s.running_jobs.insert(job_id).second;
    return false;
  });
  if (busy) co_return false;

  auto claimed = co_await cloud::claim_job(*agent->core->cloud, job_id);
  if (!claimed) {
    auto refusal = refusal_of(claimed.error());
    agent->with_state([&](AgentState& s) {
      s.busy_tarvels.erase(fingerprint);
      if (counted) s.running_jobs.erase(job_id);
      if (refusal == Refusal::never_again) s.never_claim.insert(job_id);
    });
    if (refusal == Refusal::tarvel_not_reached) agent->schedule_tarvel(fingerprint, agent->now(), 0);
    agent->host->log("job " + job_id + " not claimed: " + claimed.error().text());
    co_return core::from_cloud_error(claimed.error());
  }

  cloud::TarvelJobClaim claim = std::move(*claimed);
  // Copied out because the claim is moved into the handover below. The service's id counts from
  // here on, even if it differs from the one asked for.
  std::string id = claim.job.id;
  PendingAnswers answers = agent->with_state([&](AgentState& s) {
    s.running_jobs.insert(id);
    if (id != job_id && counted) s.running_jobs.erase(job_id);
    PendingAnswers a;
    if (auto it = s.pending_answers.find(id); it != s.pending_answers.end()) {
      a = it->second;
      // Answers are used up by the claim that finds them, so a later claim of the same job does
      // not remove the game on an old answer.
      s.pending_answers.erase(it);
    }
    return a;
  });

  // The cancel handle exists before anyone hears "claimed": a cancel from the page between the claim and the
  // start of the install finds the job running here instead of asking the service, which would refuse it.
  auto cancel = std::make_shared<core::JobCancel>();
  // Core's running_jobs maps ids to cancel handles and is separate from the id set of the same
  // name in the agent's state. The install job removes its entry from both.
  agent->core->running_jobs.insert(id, cancel);

  agent->host->log("job " + id + ": installing " + claim.app.name + " " + claim.build.version_name + " on " +
                   tarvel_name.value_or("a Tarvel") + (answers.remove_first ? ", removing it first" : ""));

  InstallHandover handover{std::move(claim), id, std::move(fingerprint), std::move(tarvel_name), agent,
                           answers.remove_first, answers.switching, std::move(cancel)};
  // Spawned and not awaited: true means that the install was handed over, not that it has ended.
  runtime::spawn(agent->executor, run_install_job(std::move(handover)));
  co_return true;
}

runtime::Task<core::CoreResult<std::optional<cloud::TarvelJob>>> start_job(AgentHandle agent, cloud::TarvelJob job) {
  auto entries = co_await core::list_tarvels(*agent->core, false);
  auto targets = claim_targets(entries);
  auto it = targets.find(job.tarvel_id);
  if (it == targets.end()) co_return core::CoreError::make(core::codes::not_paired, "Pair this Tarvel first.");
  ClaimTarget target = it->second;
  auto claimed = co_await claim_job(agent, job.id, target.fingerprint, target.name);
  if (!claimed) co_return claimed.error();
  if (!*claimed) {
    agent->wake();
    co_return std::optional<cloud::TarvelJob>();
  }
  // Only the status is changed on the caller's copy; its other fields are as they were before the
  // claim.
  job.status = "claimed";
  co_return std::optional<cloud::TarvelJob>(std::move(job));
}

runtime::Task<LinkOutcome> run_job_link(AgentHandle agent, std::string job_id) {
  auto registered = co_await desktop_id(agent);
  if (!registered) co_return link_outcome_for_error(job_id, registered.error());
  auto read = co_await cloud::job(*agent->core->cloud, job_id);
  if (!read) co_return link_outcome_for_error(job_id, core::from_cloud_error(read.error()));
  cloud::TarvelJob job = std::move(*read);
  if (job.status == "queued") {
    auto started = co_await start_job(agent, job);
    if (!started) co_return link_outcome_for_error(job_id, started.error());
    // Empty when the Tarvel was busy. The job then keeps the status "queued", and the outcome
    // below reports it so.
    if (*started) job = std::move(**started);
  }
  co_return link_outcome_for_job(job);
}

}  // namespace corvelle::agent
