/*
 * Reads the wall clock, so a later call can return less after the system time is changed.
 */
#include "util/clock.hpp"

#include <chrono>

namespace corvelle::core {

std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace corvelle::core
