#pragma once
// The background agent's shared object: who this desktop is at the service, when each paired Tarvel is
// checked next, which jobs and Tarvels are busy here, the ask poller's and the realtime task's shared state,
// and the wake-up that ends the loop's wait between rounds. Built once beside Core and Host; its fields are
// never replaced, and what changes lives behind `state` (a plain mutex, held only for short sections that
// never wait, log, spawn or send).
#include "agent_state/state.hpp"
#include "cloud/records.hpp"
#include "shared/core.hpp"
#include "shared/host.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace corvelle::agent {

// The agent's durations, in the order setup passes them.
struct Timings {
  Duration round_period = std::chrono::seconds(15);        // wait after a round when nobody wakes the loop
  Duration heartbeat_period = std::chrono::seconds(60);    // a registration younger than this may be skipped
  Duration queue_period = std::chrono::seconds(30);        // least gap between two reads of the job queue
  Duration check_period = std::chrono::seconds(600);       // next check after a sync, automatic updates off
  Duration short_check_period = std::chrono::seconds(60);  // ... on; and after an install on the Tarvel
  Duration retry_base = std::chrono::seconds(60);          // first delay after a failed sync
  Duration retry_cap = std::chrono::seconds(900);          // longest delay after failed syncs
  Duration realtime_retry_base = std::chrono::seconds(1);  // base of the realtime reconnect back-off
};

// Whether a Tarvel answered at its last check.
enum class Reach : std::uint8_t { unreachable = 0, reachable = 1, unknown = 2 };

// When one paired Tarvel is checked next.
struct TarvelSchedule {
  TimePoint next_check{};
  std::uint32_t failures = 0;  // failed syncs in a row
  Reach reachable = Reach::unknown;

  bool operator==(TarvelSchedule const&) const = default;
};

// Whether a new reachability is news for the page. Unknown counts as reachable.
bool reachability_changed(Reach before, Reach after);

// The user's answers given before a job was claimed.
struct PendingAnswers {
  bool remove_first = false;
  bool switching = false;

  bool operator==(PendingAnswers const&) const = default;
};

// The last successful desktop registration.
struct Registration {
  TimePoint at{};
  bool background = false;
  std::optional<core::UpdateFailure> update_failure;
};

// A (Tarvel fingerprint, build id) pair of the automatic updates.
using UpdateKey = std::pair<std::string, std::string>;

// Everything of the agent that changes, under Agent::state.
struct AgentState {
  std::optional<std::string> desktop_id;
  std::optional<Registration> last_registration;
  std::optional<TimePoint> jobs_read_at;
  bool first_round_done = false;
  std::map<std::string, TarvelSchedule> schedules;  // by fingerprint
  std::set<std::string> busy_tarvels;               // fingerprints with an install claimed or running here
  std::set<std::string> running_jobs;               // job ids claimed or being installed here
  std::set<std::string> never_claim;
  std::map<std::string, PendingAnswers> pending_answers;  // by job id
  std::set<UpdateKey> auto_update_started;
  std::set<UpdateKey> quiet_wait_logged;
};

struct AgentConfig {
  std::string app_version;
  std::optional<std::string> desktop_name;
  std::filesystem::path update_watch_path;
  Timings timings;
  std::shared_ptr<core::Core> core;
  core::HostHandle host;
  std::shared_ptr<RealtimeState> realtime = std::make_shared<RealtimeState>();
  std::shared_ptr<RingsState> rings = std::make_shared<RingsState>();
  // Where the agent starts its tasks (install jobs, the loop's helpers): the runtime's executor.
  runtime::Executor executor;
  Clock clock;  // none: steady_clock
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> make(AgentConfig config);
  Agent(AgentConfig config);

  const std::string app_version;
  const std::optional<std::string> desktop_name;
  const std::filesystem::path update_watch_path;
  const Timings timings;
  const std::shared_ptr<core::Core> core;
  const core::HostHandle host;
  const std::shared_ptr<RealtimeState> realtime;
  const std::shared_ptr<RingsState> rings;
  const runtime::Executor executor;

  // Held around every read-modify-write of update-watch.json, never together with `state`.
  std::mutex update_watch_lock;
  // Held for a whole round: rounds never overlap.
  runtime::AsyncMutex round_lock;
  // Ends the loop's wait between rounds; keeps one wake-up that arrives while no one waits.
  runtime::Notify wake_signal;
  std::atomic<bool> realtime_started{false};
  std::atomic<bool> rings_started{false};

  TimePoint now() const;

  // Runs f(AgentState&) under the state lock and gives its result. f must not wait, log, spawn or send.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lk(state_mu_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lk(state_mu_);
    return std::forward<F>(f)(static_cast<AgentState const&>(state_));
  }

  // Forgets when the job queue was read, then wakes the loop, the ask poller and the realtime task.
  void wake();
  // Drops the account's desktop id, registration, first-round mark and pending answers; then tells the
  // realtime task to drop its subscription.
  void forget_account();
  // Sets the Tarvel's next check and failure count, keeping its reachability (unknown for a new entry).
  void schedule_tarvel(std::string const& fingerprint, TimePoint next_check, std::uint32_t failures);
  // The same, also setting reachability; true when that is news (see reachability_changed).
  bool schedule_tarvel_reachable(std::string const& fingerprint, TimePoint next_check, std::uint32_t failures,
                                 Reach reachable);

  // ---- what the application's commands do under the state lock ----

  // The install command's answers for a queued job; a second record for one job replaces both answers.
  void record_answers(std::string const& job_id, PendingAnswers answers);
  // The cancel command drops a job's answers.
  void drop_answers(std::string const& job_id);
  // Whether an install is claimed or running on this computer (the self-update waits for none).
  bool installing_here() const;

  // The cached desktop id, if any.
  std::optional<std::string> cached_desktop_id() const;

 private:
  Clock clock_;
  mutable std::mutex state_mu_;
  AgentState state_;
};

using AgentHandle = std::shared_ptr<Agent>;

}  // namespace corvelle::agent
