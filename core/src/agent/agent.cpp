/*
 * Holds the agent's shared state and the short operations that other tasks use to read or change
 * it. Changes run inside `with_state`, so a multi-field update is seen whole. Signals are sent
 * after the lock is released, so a woken task finds the new state and need not wait for the
 * sender.
 */
#include "agent/agent.hpp"

#include "realtime/connection.hpp"

namespace corvelle::agent {

// Unknown to reachable gives false, while unknown to unreachable gives true, so a new entry whose
// first check fails is news.
bool reachability_changed(Reach before, Reach after) {
  bool was = before != Reach::unreachable;
  bool is = after != Reach::unreachable;
  return was != is;
}

std::shared_ptr<Agent> Agent::make(AgentConfig config) { return std::make_shared<Agent>(std::move(config)); }

// A null realtime or rings handle gets a fresh state object here, since wake() and
// forget_account() dereference them unchecked.
Agent::Agent(AgentConfig config)
    : app_version(std::move(config.app_version)),
      desktop_name(std::move(config.desktop_name)),
      update_watch_path(std::move(config.update_watch_path)),
      timings(config.timings),
      core(std::move(config.core)),
      host(std::move(config.host)),
      realtime(config.realtime ? std::move(config.realtime) : std::make_shared<RealtimeState>()),
      rings(config.rings ? std::move(config.rings) : std::make_shared<RingsState>()),
      executor(std::move(config.executor)),
      clock_(config.clock ? std::move(config.clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

TimePoint Agent::now() const { return clock_(); }

void Agent::wake() {
  // Cleared before the notify, so the round it starts does not see the old read time and skip the
  // queue.
  with_state([](AgentState& s) { s.jobs_read_at.reset(); });
  wake_signal.notify();
  rings->poll_signal.notify();
  realtime->wake.notify();
}

void Agent::forget_account() {
  with_state([](AgentState& s) {
    s.desktop_id.reset();
    s.last_registration.reset();
    s.first_round_done = false;
    s.pending_answers.clear();
  });
  realtime->reconnect.notify();
}

void Agent::schedule_tarvel(std::string const& fingerprint, TimePoint next_check, std::uint32_t failures) {
  with_state([&](AgentState& s) {
    auto& entry = s.schedules[fingerprint];  // a new entry's reachability is unknown
    entry.next_check = next_check;
    entry.failures = failures;
  });
}

bool Agent::schedule_tarvel_reachable(std::string const& fingerprint, TimePoint next_check, std::uint32_t failures,
                                      Reach reachable) {
  return with_state([&](AgentState& s) {
    auto& entry = s.schedules[fingerprint];
    // Read before the whole entry is overwritten, or the comparison would see the new value twice.
    Reach before = entry.reachable;
    entry = TarvelSchedule{next_check, failures, reachable};
    return reachability_changed(before, reachable);
  });
}

void Agent::record_answers(std::string const& job_id, PendingAnswers answers) {
  with_state([&](AgentState& s) { s.pending_answers[job_id] = answers; });
}

void Agent::drop_answers(std::string const& job_id) {
  with_state([&](AgentState& s) { s.pending_answers.erase(job_id); });
}

bool Agent::installing_here() const {
  return with_state([](AgentState const& s) { return !s.busy_tarvels.empty(); });
}

std::optional<std::string> Agent::cached_desktop_id() const {
  return with_state([](AgentState const& s) { return s.desktop_id; });
}

}  // namespace corvelle::agent

namespace corvelle::realtime {

// The locked pointer keeps the agent alive during wake(); if it is already gone, nothing happens.
void wake_agent(std::weak_ptr<agent::Agent> const& agent) {
  if (auto a = agent.lock()) a->wake();
}

}  // namespace corvelle::realtime
