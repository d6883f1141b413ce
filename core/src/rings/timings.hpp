#pragma once
// Every duration and limit of the update and feedback asks, with the service's own numbers as defaults.
#include <chrono>
#include <cstddef>

namespace corvelle::rings {

using Duration = std::chrono::steady_clock::duration;

struct RingTimings {
  // The poller.
  Duration pause = std::chrono::seconds(2);           // after every pass
  Duration window = std::chrono::seconds(60);         // the caps count asks taken up within this
  std::size_t cap = 20;                               // asks taken up per window
  std::size_t feedback_cap = 6;                       // feedback asks taken up per window
  std::chrono::milliseconds margin{1500};             // taken off the ask's own deadline
  Duration longest_wait = std::chrono::seconds(30);   // a runner waits at most this for the ask's line
  Duration keep_entry = std::chrono::seconds(120);    // an ask is remembered this long after its deadline
  Duration backoff_429 = std::chrono::seconds(60);
  Duration backoff_404 = std::chrono::seconds(600);
  // The runner.
  Duration resend_grace = std::chrono::milliseconds(1500);  // an answer may go again until deadline + this
};

}  // namespace corvelle::rings
