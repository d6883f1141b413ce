#pragma once
// The GTK main loop and the application's real main window, for tests that run them in the test process
// (after gtk_init, on a display such as a sealed desktop's).
#include "handle/app.hpp"
#include "shell/scheme.hpp"
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace corvelle::apptest {

// Turns the main loop until `done` holds (true) or `limit` passes (false).
inline bool pump_until(std::function<bool()> const& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The message dialogs showing now.
inline std::vector<GtkMessageDialog*> open_dialogs() {
  std::vector<GtkMessageDialog*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      out.push_back(GTK_MESSAGE_DIALOG(w->data));
  g_list_free(all);
  return out;
}

// Gives the application its main window over an ephemeral web context serving the built-in scheme; the
// context is the window's (valid while the window lives).
inline WebKitWebContext* open_main_window(lib::App& app) {
  auto* context = webkit_web_context_new_with_website_data_manager(webkit_website_data_manager_new_ephemeral());
  shell::register_builtin_scheme(context);
  app.set_main_window(std::make_unique<shell::MainWindow>(app, context, nullptr, nullptr));
  g_object_unref(context);
  return context;
}

// Closes the dialogs and the main window, letting queued work run while the window still exists.
inline void close_main_window(lib::App& app) {
  for (auto* d : open_dialogs()) gtk_widget_destroy(GTK_WIDGET(d));
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  app.set_main_window(nullptr);
  pump_until([] { return false; }, std::chrono::milliseconds(50));
}

}  // namespace corvelle::apptest
