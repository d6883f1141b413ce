#pragma once
// Claiming an install job for this computer, starting a queued job at once, and what a job link does.
// At most one claim or install per Tarvel is in flight from this computer: the Tarvel is marked busy and the
// job counted as running here in one locked step before the claim is sent, and both marks go when it fails.
#include "agent/agent.hpp"
#include "agent/policy.hpp"
#include "core/resolve.hpp"

#include <optional>
#include <string>

namespace corvelle::agent {

// Claims the job for the Tarvel. False only when the Tarvel is already busy here (no request, no log). On
// success the job's cancel handle is in Core's running jobs before this answers, and the install job is
// started. A refusal: 403 "tarvel_not_reached" makes the Tarvel due now; another 403, 404 and 409 put the job
// into never_claim; every refusal is logged and returned.
runtime::Task<core::CoreResult<bool>> claim_job(AgentHandle agent, std::string job_id, std::string fingerprint,
                                                std::optional<std::string> tarvel_name);

// Starts a queued job here: its Tarvel must be paired and known to the service (else not_paired). Gives the
// job with status "claimed" when claimed here, nothing when the Tarvel was busy (the agent is then woken to
// claim it later), or the claim's error.
runtime::Task<core::CoreResult<std::optional<cloud::TarvelJob>>> start_job(AgentHandle agent, cloud::TarvelJob job);

// What a `job/{id}` link does: makes sure this desktop is registered, reads the job, starts it when it is
// queued; gives the line for the log (tag "link") and the storefront page to show, if any.
runtime::Task<LinkOutcome> run_job_link(AgentHandle agent, std::string job_id);

}  // namespace corvelle::agent
