#pragma once
// The update and feedback ask poller: one long-lived task that, when poked, reads the open asks from the
// service, checks each one, holds how many are taken up within the caps, and starts one ask runner per ask and
// paired Tarvel. Passes are at least `pause` apart; a 429 or 404 from the service stops reading for a while.
#include "agent/agent.hpp"
#include "cloud/records.hpp"
#include "rings/timings.hpp"
#include "runtime/runtime.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::rings {

// A known, paired Tarvel with the service's id, as the pass sees it.
struct KnownTarget {
  std::string fingerprint;
  std::string name;  // trimmed; "a Tarvel" when it has none
};

// One runner to start: the target's service id, and the ask's deadline and cancel handle.
struct RunnerStart {
  std::string tarvel_id;
  agent::TimePoint deadline{};
  std::shared_ptr<runtime::Signal> cancel;
};

// Takes up one ask under the rings' inner lock (held by the caller): checks its purpose, code, window and
// targets, forgets expired asks, applies the caps (once-logged lines go to `lines`) and records the ask.
// Gives the runners to start, in the ask's order; none when the ask is let go.
std::vector<RunnerStart> take_up(agent::RingsState::Inner& inner, cloud::UpdateRing const& ring,
                                 std::map<std::string, KnownTarget> const& known, agent::TimePoint now,
                                 std::int64_t now_unix_ms, RingTimings const& timings, std::vector<std::string>& lines);

// The task; ends when the agent is gone. (Overloads instead of a defaulted argument, for g++ 12.)
runtime::Task<void> run_ring_poller(std::shared_ptr<agent::RingsState> rings, std::weak_ptr<agent::Agent> agent);
runtime::Task<void> run_ring_poller(std::shared_ptr<agent::RingsState> rings, std::weak_ptr<agent::Agent> agent,
                                    RingTimings timings);

}  // namespace corvelle::rings

namespace corvelle::agent {

// Starts the ask poller the first time it is called for this agent; later calls do nothing.
void start_rings_task(AgentHandle const& agent);

}  // namespace corvelle::agent
