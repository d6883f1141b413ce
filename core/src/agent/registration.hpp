#pragma once
// This computer as a desktop of the signed-in account: the registration body, the registration itself (also
// the agent's heartbeat), and the cached desktop id that the commands and the link task need.
#include "agent/agent.hpp"
#include "cloud/client.hpp"
#include "error/error.hpp"
#include "core/resolve.hpp"

#include <optional>
#include <string>

namespace corvelle::agent {

// The platform this build sends.
inline constexpr std::string_view desktop_platform = "linux";

// PUT v1/desktop's body, compact, keys in order: name (null when none), platform, version, bridge (1),
// background, and updateFailure {reason, version} only when there is one.
std::string registration_body(std::optional<std::string> const& name, std::string_view version, bool background,
                              std::optional<core::UpdateFailure> const& update_failure);

// Always sends the registration (asking the Host for the background flag and the last failed self-update
// first) and, on success, stores the desktop id and what was sent under the state lock. A failure stores
// nothing and keeps an earlier id.
runtime::Task<cloud::Result<std::string>> register_desktop(AgentHandle agent);

// The cached desktop id, or a registration when there is none (no request and no Host call otherwise).
runtime::Task<core::CoreResult<std::string>> desktop_id(AgentHandle agent);

}  // namespace corvelle::agent
