#pragma once
// The update and feedback ask poller: one long-lived task that, when poked, reads the open asks from the
// service, checks each one, holds how many are taken up within the caps, and starts one ask runner per ask and
// paired Tarvel. Passes are at least `pause` apart; a 429 or 404 from the service stops reading for a while.
#include "agent/agent.hpp"
#include "rings/poller.hpp"
#include "rings/timings.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace corvelle::rings {

// The task; ends when the agent is gone. (Overloads instead of a defaulted argument, for g++ 12.)
runtime::Task<void> run_ring_poller(std::shared_ptr<agent::RingsState> rings, std::weak_ptr<agent::Agent> agent);
runtime::Task<void> run_ring_poller(std::shared_ptr<agent::RingsState> rings, std::weak_ptr<agent::Agent> agent,
                                    RingTimings timings);

}  // namespace corvelle::rings

namespace corvelle::agent {

// Starts the ask poller the first time it is called for this agent; later calls do nothing.
void start_rings_task(AgentHandle const& agent);

}  // namespace corvelle::agent
