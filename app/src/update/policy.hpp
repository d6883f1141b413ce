#pragma once
// The rule of the background install, as a function of what it reads: the update task installs only when the
// background setting is on, no install job runs here, the main window is hidden, and the version is not the
// one whose install failed last.
#include "update/failure.hpp"

#include <optional>
#include <string>

namespace corvelle::update {

// The last failed install.
struct UpdateFailure {
  FailureReason reason = FailureReason::other;
  std::string version;
};

struct AutoInstallInputs {
  bool background_enabled = false;
  bool install_job_running = false;
  bool main_window_hidden = false;
  std::optional<UpdateFailure> last_failure;
};

// An absent version compares as the empty text, so with no version only a failure recorded with an empty
// version blocks.
bool should_auto_install(AutoInstallInputs const& in, std::optional<std::string> const& version);

}  // namespace corvelle::update
