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

// Hands one notification to a new task on the blocking pool and returns; no handle is kept.
void spawn(lib::App& app, std::string identity, std::string title, std::string body);

// Shows one notification through the desktop's notification server and waits for its answer, which is
// discarded. `program` is the application name and icon. Blocking pool only.
void show_blocking(std::string const& program, std::string const& identity, std::string const& title,
                   std::string const& body);

}  // namespace corvelle::notify
