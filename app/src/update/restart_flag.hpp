#pragma once
// Set by the self-update when an update was installed behind a hidden window; read by the run's exit rule,
// which then starts the program again in the background. Never cleared.
#include <atomic>

namespace corvelle::update {
inline std::atomic<bool> restart_requested{false};
}
