#pragma once
// Navigation of the main window toward the storefront, and the built-in page's state.
#include "commands/call.hpp"

namespace corvelle::lib {
class App;
}

namespace corvelle::shell {

enum class NavTarget { home, reload };

// Starts a navigation of the main window; returns at once. Any thread.
void navigate(lib::App& app, NavTarget target);

// The built-in page's state as fallback_state answers it.
commands::Answer fallback_state_json(lib::App& app);

// A later start handed over its arguments and working folder. Main thread.
void on_second_instance(lib::App& app, std::vector<std::string> args, std::string cwd);

// A corvelle: link from the command line or a later start. Main thread.
void handle_link(lib::App& app, std::string link);

// Un-minimise, show and focus the main window; each failure ignored. Main thread.
void show_main_window(lib::App& app);

}  // namespace corvelle::shell
