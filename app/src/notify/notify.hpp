#pragma once
// Desktop notifications for the ends of install jobs and for new builds.
#include "core/host.hpp"

namespace corvelle::lib {
class App;
}

namespace corvelle::notify {

// Both return before anything is shown; a failure to show is ignored.
void install_result(lib::App& app, core::InstallNotice notice);
void new_build_ready(lib::App& app, core::BuildNotice notice);

}  // namespace corvelle::notify
