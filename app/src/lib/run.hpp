#pragma once
// The program's entry: single instance, the GTK loop, setup, the main window; and the exit rule that starts
// the program again after a self-update.
#include "handle/build_settings.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace corvelle::lib {

class App;

// Runs the application until it quits; the process's exit status. "--version" and "--help" print their answer
// and return at once, before the instance lock is taken. A later start hands its arguments to the running
// instance and returns 0 at once.
int run(BuildSettings settings, int argc, char** argv);

struct SetupError {
  std::string text;
  // A value built into the program is wrong: the text stands alone on the error stream, without the
  // "Corvelle could not start: " that every other failure of setup gets.
  bool fatal = false;
};

// The thirty steps of setup, on the main thread before the loop runs. An error stops the start.
boost::system::result<void, SetupError> setup(App& app);

enum class RunEvent {
  exit,  // the loop has ended; the process ends next
};

// The run-event rule, on the main thread: on the exit event, when the self-update asked for it, relaunch with
// "--background" (does not return); every other case does nothing.
void on_run_event(App& app, RunEvent event);

}  // namespace corvelle::lib
