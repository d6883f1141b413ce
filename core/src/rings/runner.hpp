#pragma once
// One ask runner: for one update or feedback ask and one paired Tarvel, wait for a log slot, find the ask's
// game on the Tarvel, watch its log until the ask's deadline for the line the game writes for this ask, and,
// the first of the ask's runners to see it, answer the service with this Tarvel. Every runner ends with one
// log line, or with none when another runner answered first.
#include "agent_state/state.hpp"
#include "cloud/records.hpp"
#include "shared/core.hpp"
#include "shared/host.hpp"
#include "rings/timings.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/logs.hpp"

#include <memory>
#include <string>
#include <variant>

namespace corvelle::rings {

struct AskAssignment {
  std::string tarvel_id;    // the service's id of the Tarvel
  std::string fingerprint;  // the Tarvel's fingerprint
  std::string tarvel_name;  // trimmed; "a Tarvel" when it has none
  agent::TimePoint deadline{};
  std::shared_ptr<agent::RingsState> rings;
  std::shared_ptr<core::Core> core;
  core::HostHandle host;
  std::shared_ptr<const cloud::UpdateRing> ring;  // shared by every runner of the ask
  std::shared_ptr<runtime::Signal> cancel;        // the ask's; set when another runner answered
  agent::Clock clock;                             // the agent's monotonic clock; none: steady_clock
  RingTimings timings{};
};

// How the looking ended.
struct AskLook {
  struct Seen {};
  struct NotSeen {};
  struct Stopped {};
  struct NotLookedFor {
    std::string why;
  };
  std::variant<Seen, NotSeen, Stopped, NotLookedFor> how;
};

// "update ask" or "feedback ask".
std::string ask_name(cloud::RingPurpose purpose);

runtime::Task<void> run_ask(AskAssignment assignment);

// Closes the stream on a task of its own; the caller goes on at once.
void close_log_in_background(runtime::Executor executor, tarvel::LogStream stream);

}  // namespace corvelle::rings
