#pragma once
// The application menu (a menu bar with an accelerator group), the menu-event handler shared with the
// notification-area menu, and revealing the log file.
#include <gtk/gtk.h>

#include <string_view>

namespace corvelle::lib {

class App;

struct Menu {
  GtkWidget* bar = nullptr;
  GtkAccelGroup* accel = nullptr;
};

// Back, Library, then the "Corvelle" submenu: Forward, Reload, Show Log File, Quit Corvelle. Main thread.
Menu build_menu(App& app);

// An item of either menu named `id` (its widget name too) that hands `id` to menu_event_handler when activated.
// Main thread.
GtkWidget* menu_item(App& app, const char* id, const char* text);

// Acts on one activated item of either menu by its id; unknown ids do nothing. Main thread.
void menu_event_handler(App& app, std::string_view id);

// Writes "the log was opened from the menu" when the log file does not exist yet, then asks the file manager
// (org.freedesktop.FileManager1) to show it; where no file manager answers, opens the log's folder with the
// desktop's default handler for folders. Returns at once; failures are ignored. Main thread.
void reveal_log_file(App& app);

}  // namespace corvelle::lib
