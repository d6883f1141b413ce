#pragma once
// One connection of the realtime task, from opening to closing: open the WebSocket, wait for the greeting,
// have the Corvelle service sign the subscription to the account's private channel, subscribe, then listen:
// pings after silence, a confirmation within its time, the signed-in user checked every account_check, and
// the agent woken on the channel's events at most once per wake_gap. It never logs a failure: the task logs
// the end it returns. The `live` flag of RealtimeState goes up on the confirmation; the task lowers it.
#include "agent_state/state.hpp"
#include "shared/core.hpp"
#include "shared/host.hpp"
#include "realtime/policy.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvelle::realtime {

struct ConnectionSettings {
  RealtimeTimings timings{};
  // One more trust anchor (PEM) beside the built-in roots, for tests whose servers use a test CA. The
  // application passes none and nothing can make it pass one.
  std::optional<std::string> extra_anchor_pem{};
};

// Calls Agent::wake when the agent still exists.
void wake_agent(std::weak_ptr<agent::Agent> const& agent);

// "private-user-{user_id}"
std::string user_channel(std::string_view user_id);

// The subscription frame: {"data":{"auth":…,"channel":…},"event":"pusher:subscribe"}, compact.
std::string subscribe_frame(std::string_view auth, std::string_view channel);

// One connection to `url` (built by connect_url) for the signed-in `user_id`. (Overloads instead of a
// defaulted argument: g++ 12 mishandles class-type default arguments of calls inside co_await expressions.)
runtime::Task<ConnectionEnd> run_connection(std::string url, std::string user_id, std::shared_ptr<core::Core> core,
                                            core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                                            std::weak_ptr<agent::Agent> agent);
runtime::Task<ConnectionEnd> run_connection(std::string url, std::string user_id, std::shared_ptr<core::Core> core,
                                            core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                                            std::weak_ptr<agent::Agent> agent, ConnectionSettings settings);

}  // namespace corvelle::realtime
