/*
 * Checks the three state flags before the recorded failure, which blocks only its own version, so
 * another is still tried.
 */
#include "update/policy.hpp"

namespace corvelle::update {

bool should_auto_install(AutoInstallInputs const& in, std::optional<std::string> const& version) {
  if (!in.background_enabled || in.install_job_running || !in.main_window_hidden) return false;
  bool failed_before = in.last_failure && in.last_failure->version == version.value_or(std::string());
  return !failed_before;
}

}  // namespace corvelle::update
