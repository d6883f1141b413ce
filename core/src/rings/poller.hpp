#pragma once
// How the ask poller takes up one update or feedback ask: its checks, windows and caps, and the runners
// it starts. The poller's task, which runs the passes for the agent, is agent/rings_task.hpp.
#include "agent_state/state.hpp"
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

}  // namespace corvelle::rings
