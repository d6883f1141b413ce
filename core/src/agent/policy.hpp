#pragma once
// The agent's decisions as plain functions of their inputs: this computer's name, the quiet hours, the
// back-off after failed syncs, when a heartbeat may be skipped, which queued jobs are claimed and in which
// order, whether a job left over by an earlier run landed on its Tarvel, and where a job link leads.
#include "agent/agent.hpp"
#include "cloud/records.hpp"
#include "core/tarvels.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::agent {

// This computer's name for the service: COMPUTERNAME when it gives a name, else the host name; each cut before
// its first ".", trimmed, then its first 120 characters. None when neither gives a non-empty name.
std::optional<std::string> desktop_name(std::optional<std::string_view> computername,
                                        std::optional<std::string_view> host_name);
// The same from this process's environment and the system's host name.
std::optional<std::string> desktop_name_from_system();

// Whether `now` (a minute of the day) falls in the quiet hours [start, end); all three are taken modulo 1440.
// start == end: never; start > end: the window wraps midnight.
bool in_quiet_hours(std::uint32_t start, std::uint32_t end, std::uint32_t now);

// The delay before the next try after the n-th failed sync in a row (n >= 1): base * 2^min(n-1, 10), at most cap.
Duration retry_delay(Duration base, Duration cap, std::uint32_t failures);
// The failure count after one more failure: previous + 1 (saturating), or 1 without an entry.
std::uint32_t next_failures(std::optional<std::uint32_t> previous);

// Whether the heartbeat may be skipped: the last registration exists, is younger than `period`, and carried
// the background flag and update failure the Host answers now.
bool heartbeat_skippable(std::optional<Registration> const& last, TimePoint now, Duration period, bool background,
                         std::optional<core::UpdateFailure> const& update_failure);

// A paired Tarvel that can take jobs, by the service's Tarvel id.
struct ClaimTarget {
  std::string fingerprint;
  std::optional<std::string> name;
};
// Paired entries with a service id; a later entry with the same id wins.
std::map<std::string, ClaimTarget> claim_targets(std::vector<core::TarvelEntry> const& entries);

// The queued jobs to claim, in byte order of their ids: status "queued", a Tarvel among the targets, and not in
// never_claim or running_jobs.
std::vector<cloud::TarvelJob> jobs_to_claim(std::vector<cloud::TarvelJob> const& jobs,
                                            std::map<std::string, ClaimTarget> const& targets,
                                            std::set<std::string> const& never_claim,
                                            std::set<std::string> const& running_jobs);

// Whether a job is one this desktop claimed and left unfinished: claimedBy is this desktop, status claimed,
// downloading or installing, and it is not running here.
bool left_over(cloud::TarvelJob const& job, std::string_view desktop_id, std::set<std::string> const& running_jobs);

// Whether the Tarvel's games show the job's build: an item of the job's game with a versionCode equal to the
// job's integer `versionCode`; or, for an item without one, a job of kind "install" that was downloading or
// installing.
bool tarvel_has_build(cloud::TarvelJob const& job, std::vector<core::SyncedApp> const& items);

// The log line and page of a job link's outcome.
struct LinkOutcome {
  std::string log_line;
  std::optional<std::string> page;
};
LinkOutcome link_outcome_for_job(cloud::TarvelJob const& job);
LinkOutcome link_outcome_for_error(std::string_view link_job_id, core::CoreError const& error);
// 26 characters, each a digit or an upper-case letter other than I, L, O and U.
bool is_ulid(std::string_view text);

}  // namespace corvelle::agent
