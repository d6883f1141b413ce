#pragma once
// Desktop notifications for the ends of install jobs and for new builds.
#include "core/host.hpp"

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

}  // namespace corvelle::notify
