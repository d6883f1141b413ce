#pragma once
// Wall-clock time as the service counts it.
#include <cstdint>

namespace corvelle::core {

// The system clock as whole milliseconds since 1970-01-01 00:00 UTC; a clock set before 1970 gives 0.
std::int64_t now_unix_ms();

}  // namespace corvelle::core
