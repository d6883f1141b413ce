/*
 * Brings the application's main window forward, if there is one.
 */
#include "handle/app.hpp"
#include "shell/navigation.hpp"
#include "shell/window.hpp"

namespace corvelle::shell {

void show_main_window(lib::App& app) {
  if (auto* w = app.main_window()) w->show_and_focus();
}

}  // namespace corvelle::shell
