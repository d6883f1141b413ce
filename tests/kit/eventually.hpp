#pragma once
// Waiting in a test thread for what other threads make true: the condition is checked every few milliseconds
// until it holds (true) or the deadline has passed (false). For the fakes' own events prefer their waits
// (RecordingHost::wait_for, FakeRealtime::wait_subscribed, ...).
#include <chrono>
#include <functional>
#include <thread>

namespace corvelle::kit {

inline bool eventually(std::function<bool()> const& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvelle::kit
