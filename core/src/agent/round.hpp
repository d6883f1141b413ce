#pragma once
// The agent's loop and one round: who is signed in, the desktop's heartbeat, the job queue, the jobs an earlier
// run left unfinished, the per-Tarvel schedule with its back-off, the syncs and automatic updates of the paired
// Tarvels that are due, and the claims of queued jobs for them. Rounds never overlap (round_lock).
#include "agent/agent.hpp"
#include "cloud/records.hpp"

#include <optional>
#include <vector>

namespace corvelle::agent {

// The agent's task: rounds forever, each followed by a wait that a wake-up or round_period ends. A wake during
// a round gives one more round right after it.
runtime::Task<void> run_agent(AgentHandle agent);

// One round, to its end.
runtime::Task<void> run_round(AgentHandle agent);

// The account's active jobs; on success the read's time is kept, on failure it is logged and nothing given.
runtime::Task<std::optional<std::vector<cloud::TarvelJob>>> read_job_queue(AgentHandle agent);

// The body that reports a job left unfinished by an earlier run: installed, or failed with the closing text.
std::string left_over_report(bool installed);

}  // namespace corvelle::agent
