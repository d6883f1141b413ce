/*
 * Holds the decisions of the realtime task as calculations: how long to wait, what an end does to
 * the attempts count, and which deadline of a listening connection comes next. The current time is
 * always passed in, and randomness is one byte that callers can supply. Listening is a set of
 * marks the listening loop must keep true, calling heard for a frame and woke after a wake,
 * because next_timer derives the deadlines from them.
 */
#include "realtime/policy.hpp"

#include "util/uuid.hpp"

#include <algorithm>
#include <limits>

namespace corvelle::realtime {

// Doubles the base with each attempt, caps it and then adds up to a quarter. With a base of 1 s, 4
// attempts, r 128 and a cap above 8 s: 1 s × 8 = 8 s, plus 8 × 128 / 1024 = 1 s, gives 9 s. The
// jitter comes after the cap, so the result can exceed the cap.
Duration reconnect_delay(Duration base, std::uint32_t attempts, std::uint8_t r, Duration cap) {
  // Attempts 0 and 1 both give the plain base; from attempt 11 on the factor stays at 1024.
  const unsigned e = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 10);
  Duration::rep d = 0;
  // A product that overflows becomes the largest duration, which the next line brings down to the
  // cap.
  if (__builtin_mul_overflow(base.count(), Duration::rep(1) << e, &d)) d = Duration::max().count();
  Duration delay = std::min(Duration(d), cap);
  const double seconds = std::chrono::duration<double>(delay).count() * double(r) / 1024.0;
  auto jitter = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return delay + jitter;
}

Duration reconnect_delay(Duration base, std::uint32_t attempts, Duration cap) {
  return reconnect_delay(base, attempts, util::uuid_v4()[0], cap);
}

namespace {
std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }
}  // namespace

AfterAttempt after_attempt(ConnectionEnd const& end, std::uint32_t attempts, Clock::time_point now,
                           std::optional<Clock::time_point> read_at, Duration base, std::uint8_t r,
                           RealtimeTimings const& timings) {
  AfterAttempt out;
  out.attempts = attempts;
  if (read_at) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *read_at);
    // Time enough since the settings were read wipes out earlier failures before the end is
    // judged, so a retry then counts as attempt 1 and waits about the base delay.
    if (whole >= timings.fresh_config) out.attempts = 0;
  }
  switch (end.kind) {
    case ConnectionEnd::Kind::Restart:
      out.attempts = 0;
      out.wait = AfterAttempt::Wait::none;
      break;
    case ConnectionEnd::Kind::Retry: {
      out.attempts = plus_one(out.attempts);
      out.wait = AfterAttempt::Wait::backoff;
      out.delay = reconnect_delay(base, out.attempts, r, timings.backoff_cap);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(out.delay).count();
      out.log = "realtime: " + end.text + "; connecting again in " + std::to_string(ms) + " ms";
      break;
    }
    // The attempts count is left as it is, so a retry after the pause goes on from the earlier
    // backoff.
    case ConnectionEnd::Kind::Pause:
      out.wait = AfterAttempt::Wait::pause;
      out.delay = timings.pause;
      out.log = "realtime: " + end.text + "; trying again in ten minutes";
      break;
  }
  return out;
}

std::string config_failure_line(std::string_view failure_text, Duration delay) {
  // Fractions are cut off, but the line never says 0 s: 400 ms reads as 1 s and 2.9 s as 2 s.
  auto s = std::max<std::chrono::seconds::rep>(std::chrono::duration_cast<std::chrono::seconds>(delay).count(), 1);
  return "realtime: where to connect was not read (" + std::string(failure_text) + "); trying again in " +
         std::to_string(s) + " s";
}

Duration activity_interval(std::optional<std::uint64_t> activity_timeout, RealtimeTimings const& timings) {
  if (!activity_timeout) return timings.activity_ceiling;
  // Anything above the ceiling is the ceiling; seconds are compared before they are turned into a duration
  // so that a huge value cannot overflow.
  auto ceiling_s = std::chrono::duration_cast<std::chrono::seconds>(timings.activity_ceiling).count();
  if (*activity_timeout >= static_cast<std::uint64_t>(std::max<decltype(ceiling_s)>(ceiling_s, 0)) + 1)
    return timings.activity_ceiling;
  Duration d = std::chrono::seconds(static_cast<std::int64_t>(*activity_timeout));
  // std::clamp needs its bounds in order; with a floor above the ceiling, the inner max makes both
  // bounds the floor.
  return std::clamp(d, timings.activity_floor, std::max(timings.activity_floor, timings.activity_ceiling));
}

Listening Listening::start(Clock::time_point now, Duration activity, RealtimeTimings const& timings) {
  Listening l;
  l.subscribed_at = now;
  l.last_heard = now;
  l.next_account_check = now + timings.account_check;
  l.activity = activity;
  return l;
}

void Listening::heard(Clock::time_point now) {
  last_heard = now;
  ping_sent_at.reset();
}

// True means the caller wakes the agent now and must then call woke. With a gap of 5 s and a wake
// at 0 s, events at 2 s and 3 s both return false and share one wake at 5 s.
bool Listening::event(Clock::time_point now, RealtimeTimings const& timings) {
  if (last_wake && now - *last_wake < timings.wake_gap) {
    wake_pending = true;
    return false;
  }
  return true;
}

void Listening::woke(Clock::time_point now) {
  last_wake = now;
  wake_pending = false;
}

std::optional<Clock::time_point> Listening::wake_at(RealtimeTimings const& timings) const {
  if (!wake_pending || !last_wake) return std::nullopt;
  return *last_wake + timings.wake_gap;
}

Clock::time_point Listening::keepalive_at(RealtimeTimings const& timings) const {
  return ping_sent_at ? *ping_sent_at + timings.pong_wait : last_heard + activity;
}

std::optional<Clock::time_point> Listening::confirm_at(RealtimeTimings const& timings) const {
  if (confirmed) return std::nullopt;
  return subscribed_at + timings.confirm;
}

// The keepalive deadline always exists, so there is always an answer, possibly one already past.
// On a tie a pending wake goes before the keepalive, while the confirmation and the account check
// must be strictly earlier to win.
std::pair<Listening::Timer, Clock::time_point> Listening::next_timer(RealtimeTimings const& timings) const {
  std::pair<Timer, Clock::time_point> best{Timer::keepalive, keepalive_at(timings)};
  if (auto w = wake_at(timings); w && *w <= best.second) best = {Timer::wake, *w};
  if (auto c = confirm_at(timings); c && *c < best.second) best = {Timer::confirm, *c};
  if (next_account_check < best.second) best = {Timer::account, next_account_check};
  return best;
}

}  // namespace corvelle::realtime
