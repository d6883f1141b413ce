#pragma once
// The commands' managed state: the core and the agent, the sign-in slot and the counter of discovery runs.
#include "agent/agent.hpp"
#include "core/core.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvelle::lib {
class App;
}

namespace corvelle::native {

struct Native {
  std::shared_ptr<core::Core> core;
  std::shared_ptr<agent::Agent> agent;
  std::atomic<std::uint64_t> discovery_runs{0};
};

// Agent::wake through the registered Native; nothing before setup registered it.
void wake_agent(lib::App& app);

}  // namespace corvelle::native
