#pragma once
// The self-update inside the application: checks and installs with the build's download host and key, the
// page event `cv:update`, the failure record, the background rule and the update task.
#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "update/failure.hpp"
#include "update/policy.hpp"
#include "update/progress.hpp"
#include "update/updater.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::update {

inline constexpr std::string_view check_failed_message = "Corvelle could not check for a newer version.";
inline constexpr std::string_view install_failed_message = "The update could not be installed.";
inline constexpr std::string_view newest_message = "This is already the newest version.";

// The updater of this program: the build's download host and key, the executable recorded at start.
UpdaterSettings updater_settings(lib::App& app);

// Whether a newer version is offered. Every failure (no updater, the host, the manifest) is the one error
// "Corvelle could not check for a newer version."; its cause is neither logged nor passed on.
runtime::Task<boost::system::result<std::optional<Offer>, core::CoreError>> check(lib::App& app);

// How long a restart after an install waits at most for the page to run the events it was handed last
// ("installing", "restarting") and to finish its requests in flight.
inline constexpr std::chrono::milliseconds restart_patience{2000};

// Downloads, verifies and installs the offer while the page hears `cv:update`; `held` is the install lock,
// kept until the failure or the restart. A failure is logged, recorded, told to the page ("failed" with its
// reason) and answered with "The update could not be installed.". Success restarts: behind a hidden window in
// the background the loop is asked to end for the relaunch with --background and success is given; otherwise
// the program restarts at once with its own arguments and this never returns. A background install that finds
// a game install running just before the rename leaves everything as it was and gives success.
runtime::Task<boost::system::result<void, core::CoreError>> install(lib::App& app, Offer offer, bool background,
                                                                    runtime::AsyncMutex::Guard held);

// Queues `cv:update` for the main window (dropped unless it shows a storefront page).
void deliver_update(lib::App& app, UpdateEvent const& event);

// Whether the main window is hidden, asked on the main thread: no window, a hidden one or no answer in time
// count as hidden.
runtime::Task<bool> main_window_hidden(lib::App& app);

// The last failed install of this run.
std::optional<UpdateFailure> last_failure(lib::App& app);

// This program was put back by a relaunch because `version` could not be started: logged ("the new version
// could not be started; Corvelle {this version} was put back") and recorded as that version's failure (reason
// "other"), so the update task does not install it again in this run. A value that is no semantic version is
// logged the same but not recorded.
void note_put_back(lib::App& app, std::string_view version);

// The background rule read from the application (setting, running installs, failure record, window).
runtime::Task<bool> should_auto_install(lib::App& app, std::optional<std::string> version);

// One pass of the update task: when the background rule allows, a check; for an offer the rule allows too, the
// program's folder must be writable by this user (else the failure, reason "permission", is logged and recorded
// and nothing is downloaded), then the install behind a hidden window unless a page install holds the lock.
runtime::Task<void> update_pass(lib::App& app);

// First pass after the build's first delay, then one pass a period after the end of each pass; never ends.
// In a program built without self-update it ends at once, having asked nothing.
runtime::Task<void> update_task(lib::App& app);

}  // namespace corvelle::update
