/*
 * Turns a close of the main window into a hide while the background setting is on, and lets other
 * closes through.
 */
#include "lib/window_events.hpp"

#include "handle/app.hpp"
#include "notify/notify.hpp"
#include "settings/settings.hpp"
#include "shell/window.hpp"

namespace corvelle::lib {

bool on_window_close_request(App& app, shell::MainWindow& window) {
  if (window.label() != shell::main_label) return false;
  if (!settings::background_enabled(app)) return false;
  window.hide();
  notify::hidden_to_background(app);
  return true;
}

}  // namespace corvelle::lib
