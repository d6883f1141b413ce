#pragma once
// The state the background agent shares with the tasks it starts (the realtime task, the ask poller and its
// runners): its monotonic clock, the realtime task's flags and the ask poller's windows and slots. The agent
// makes them and hands them over; the tasks never reach the agent itself for them.
#include "cloud/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace corvelle::agent {

// Started with the agent; the tasks below hold it only weakly, to learn whether it is still there.
class Agent;

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// The agent's monotonic clock; steady_clock by default, a stepped clock in tests.
using Clock = std::function<TimePoint()>;

// The realtime task's shared state.
struct RealtimeState {
  runtime::Notify wake;       // signalled by Agent::wake; waited on while nobody is signed in
  runtime::Notify reconnect;  // signalled by Agent::forget_account; the task drops its subscription
  std::atomic<bool> live{false};  // a confirmed subscription is up
};

// One ask that has runners.
struct AskEntry {
  TimePoint expires_at{};
  std::set<std::string> targets;            // the service's Tarvel ids that already have a runner
  std::shared_ptr<runtime::Signal> cancel;  // set to stop every runner of the ask
  bool answered = false;
};

// The ask poller's shared state.
struct RingsState {
  RingsState() : update_slots(3), feedback_slots(1) {}

  runtime::Semaphore update_slots;    // one per runner that watches a log
  runtime::Semaphore feedback_slots;  // a feedback runner takes it before its log slot

  struct Inner {
    std::deque<std::pair<TimePoint, cloud::RingPurpose>> window;  // asks taken up, oldest first
    std::optional<std::string> last_error_text;
    std::optional<TimePoint> backoff_until;
    std::map<std::string, AskEntry> asks;
    bool cap_logged = false;
    bool feedback_cap_logged = false;
  };
  std::mutex inner_mu;
  Inner inner;

  runtime::AsyncMutex pass_lock;  // held by the poller for a whole pass
  runtime::Notify poll_signal;    // wakes the poller
  // Set by a pass that found no desktop id yet: the realtime channel's first wake can come before the first
  // registration, and the round then pokes the poller again once the id is there.
  std::atomic<bool> poked_before_desktop_id{false};
};

}  // namespace corvelle::agent
