#pragma once
// Desktop notifications for the ends of install jobs and for new builds.
#include "shared/host.hpp"

#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::notify {

// Both return at once, on any thread: the window question goes to the main loop and the notification to the
// blocking pool. A failure to show is ignored.
//
// An install result is shown only when the user cannot see the window: there is none, it is hidden, or it is
// minimised. A cancelled job shows nothing.
void install_result(lib::App& app, core::InstallNotice notice);
// Shown whatever the window's state.
void new_build_ready(lib::App& app, core::BuildNotice notice);
// The window was just hidden to the background: when no notification-area watcher owns its name on the session
// bus (so no icon can bring the window back), says once per run that the program goes on running. The bus is
// asked on the blocking pool.
void hidden_to_background(lib::App& app);

}  // namespace corvelle::notify
