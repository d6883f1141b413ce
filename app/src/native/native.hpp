#pragma once
// The commands' managed state: the core and the agent, the sign-in slot and the counter of discovery runs.
#include "agent/agent.hpp"
#include "shared/core.hpp"
#include "runtime/sync.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::native {

// The running device-code sign-in as the page sees it.
struct DeviceCodeStart {
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;
  std::int64_t expiresAt = 0;  // Unix ms
};

// The handle of a running sign-in poll: setting `abort` stops the poll at its next wait. Dropping the handle
// never stops the task.
struct SignInTask {
  std::shared_ptr<runtime::Signal> abort;
};

// The sign-in slot: changed only under Native::sign_in_mutex, which is never held across a wait.
struct SignInSlot {
  std::optional<DeviceCodeStart> pending;
  std::uint64_t generation = 0;  // one more for each started sign-in and each sign-out
  std::optional<SignInTask> task;
};

struct Native {
  std::shared_ptr<core::Core> core;
  std::shared_ptr<agent::Agent> agent;
  std::atomic<std::uint64_t> discovery_runs{0};

  std::mutex sign_in_mutex;
  SignInSlot sign_in;
};

// Agent::wake through the registered Native; nothing before setup registered it.
void wake_agent(lib::App& app);

}  // namespace corvelle::native
