#pragma once
// The realtime channel's decisions as pure functions of their inputs, `now` and the random byte R: the
// reconnect back-off, what follows a connection attempt, the keep-alive interval, and the timers and wake-up
// throttle of a listening connection. Every duration sits in RealtimeTimings, whose defaults are the
// service's own; tests shorten them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvelle::realtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

struct RealtimeTimings {
  // The realtime task between connections.
  Duration signed_out_wait = std::chrono::seconds(60);  // nobody signed in: check again after this (or a wake)
  Duration no_service_wait = std::chrono::seconds(600);  // the service offers no realtime channel
  Duration pause = std::chrono::seconds(600);            // after a Pause end
  Duration fresh_config = std::chrono::seconds(60);      // attempts reset when the configuration is this old
  Duration backoff_cap = std::chrono::seconds(60);
  // One connection.
  Duration open = std::chrono::seconds(20);      // resolve, connect, TLS and upgrade together
  Duration greeting = std::chrono::seconds(10);  // from the opening until the greeting
  Duration confirm = std::chrono::seconds(15);   // from the subscription until its confirmation
  Duration account_check = std::chrono::seconds(30);
  Duration pong_wait = std::chrono::seconds(30);  // silence after a ping before the connection is given up
  Duration wake_gap = std::chrono::seconds(2);    // at most one agent wake-up per this, per connection
  Duration close_limit = std::chrono::seconds(1);
  // The keep-alive interval is the greeting's activity_timeout (seconds) held within these.
  Duration activity_floor = std::chrono::seconds(10);
  Duration activity_ceiling = std::chrono::seconds(120);
};

// How one connection attempt ended.
struct ConnectionEnd {
  enum class Kind { Retry, Pause, Restart };
  Kind kind = Kind::Retry;
  std::string text;  // empty for Restart

  static ConnectionEnd retry(std::string text) { return {Kind::Retry, std::move(text)}; }
  static ConnectionEnd pause(std::string text) { return {Kind::Pause, std::move(text)}; }
  static ConnectionEnd restart() { return {Kind::Restart, {}}; }

  bool operator==(ConnectionEnd const&) const = default;
};

// D = base × 2^min(attempts − 1, 10) (the largest duration on overflow), at most `cap`; the result is
// D + D × r / 1024. `attempts` is at least 1 wherever it is used (0 counts as 1).
Duration reconnect_delay(Duration base, std::uint32_t attempts, std::uint8_t r,
                         Duration cap = std::chrono::seconds(60));
// The same with a fresh random r (the first byte of a new version-4 UUID).
Duration reconnect_delay(Duration base, std::uint32_t attempts, Duration cap = std::chrono::seconds(60));

// What the task does after an attempt.
struct AfterAttempt {
  enum class Wait { none, backoff, pause };
  std::uint32_t attempts = 0;        // the new count
  Wait wait = Wait::none;
  Duration delay{};                  // how long (backoff and pause); cut short by the reconnect notification
  std::optional<std::string> log;    // the line to write, without anything else around it
};

// After an attempt ended with `end`: the count resets when `read_at` lies at least `fresh_config` in the
// past (whole seconds), and for Restart; Retry adds one and backs off; Pause waits `pause`.
AfterAttempt after_attempt(ConnectionEnd const& end, std::uint32_t attempts, Clock::time_point now,
                           std::optional<Clock::time_point> read_at, Duration base, std::uint8_t r,
                           RealtimeTimings const& timings);

// "realtime: where to connect was not read ({text}); trying again in {s} s" with whole seconds, at least 1.
std::string config_failure_line(std::string_view failure_text, Duration delay);

// The keep-alive interval for the greeting's activity_timeout: held within the floor and ceiling; the
// ceiling when the greeting had none.
Duration activity_interval(std::optional<std::uint64_t> activity_timeout, RealtimeTimings const& timings);

// The timers of one listening connection and the wake-up throttle.
struct Listening {
  Clock::time_point subscribed_at;
  Clock::time_point last_heard;
  std::optional<Clock::time_point> ping_sent_at;
  bool confirmed = false;
  std::optional<Clock::time_point> last_wake;
  bool wake_pending = false;
  Clock::time_point next_account_check;
  Duration activity{};

  static Listening start(Clock::time_point now, Duration activity, RealtimeTimings const& timings);

  // Any frame but a close frame: heard now, no ping outstanding.
  void heard(Clock::time_point now);
  // An event of the channel after the confirmation: true when the agent is to be woken now; otherwise the
  // wake-up is owed and the wake timer fires at last_wake + wake_gap.
  bool event(Clock::time_point now, RealtimeTimings const& timings);
  // The agent was woken now (confirmation, event or wake timer).
  void woke(Clock::time_point now);

  // When each enabled timer fires.
  std::optional<Clock::time_point> wake_at(RealtimeTimings const& timings) const;
  Clock::time_point keepalive_at(RealtimeTimings const& timings) const;
  std::optional<Clock::time_point> confirm_at(RealtimeTimings const& timings) const;

  enum class Timer { wake, keepalive, confirm, account };
  // The timer that fires first, and when (ties go to the earlier-listed timer).
  std::pair<Timer, Clock::time_point> next_timer(RealtimeTimings const& timings) const;
};

}  // namespace corvelle::realtime
