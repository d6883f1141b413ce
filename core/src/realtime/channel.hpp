#pragma once
// The realtime task: keeps this desktop subscribed to the account's private channel while somebody is signed
// in, so that news wakes the agent at once. It reads who is signed in and where to connect before every
// connection, backs off after failures, pauses ten minutes when the service asks for it, and starts over at
// once after a sign-out or another user's sign-in. It ends only when the agent is gone.
#include "agent_state/state.hpp"
#include "shared/core.hpp"
#include "shared/host.hpp"
#include "realtime/connection.hpp"
#include "realtime/policy.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <string>

namespace corvelle::realtime {

// The task body; spawned once by the agent's loop. (Overloads instead of a defaulted argument, for g++ 12.)
runtime::Task<void> run_realtime(std::string version, Duration base_delay, std::shared_ptr<core::Core> core,
                                 core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                                 std::weak_ptr<agent::Agent> agent);
runtime::Task<void> run_realtime(std::string version, Duration base_delay, std::shared_ptr<core::Core> core,
                                 core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                                 std::weak_ptr<agent::Agent> agent, ConnectionSettings settings);

}  // namespace corvelle::realtime
