#include "shell/tray.hpp"

#include "handle/app.hpp"
#include "assets/icon.hpp"
#include "shell/menu.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace corvelle::lib {

// libayatana-appindicator (0.5.92) asks for the session bus and, separately, watches for the desktop's
// StatusNotifierWatcher; when the watcher is there it makes its proxy with the connection of the first request.
// Both answers come back from worker threads in either order, and when the watcher's comes first (most often
// under load) the library has no connection yet: it makes no proxy and never registers the icon, for the rest
// of the session. So the session bus is connected before the icon is made, which narrows that window, and once
// the watcher is there the icon must have registered within a moment, or it is made again.
struct TrayEvents {
  static void connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<Tray*>(self)->registered_ = connected;
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    if (t->check_ == 0) t->check_ = g_timeout_add_seconds(Tray::settle_seconds, &TrayEvents::check, t);
  }

  static gboolean check(gpointer self) {
    auto* t = static_cast<Tray*>(self);
    t->check_ = 0;
    if (!t->registered_ && t->remakes_ < Tray::max_remakes) {
      ++t->remakes_;
      t->drop_indicator();
      t->make_indicator();
    }
    return G_SOURCE_REMOVE;
  }
};

namespace {
// The library may look the icon's name up in GTK's default theme while the indicator is made, before it is told
// our folder, and a name it missed then stays missing: the folder is in the theme's path before that (once per
// process; an icon made again looks there too).
void add_to_icon_theme(std::string const& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  bool listed = false;
  for (gint i = 0; i < n && !listed; ++i) listed = folder == path[i];
  g_strfreev(path);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}
}  // namespace

std::unique_ptr<Tray> Tray::create(App& app, std::filesystem::path const& icon_folder) {
  std::unique_ptr<Tray> t(new Tray(app));
  // The panel looks the name up in its own icon theme; the picture goes to a folder of ours only when this
  // program's theme lacks the name (not installed), and then the panel is told that folder.
  bool in_theme = theme_has_icon(panel_icon_name);
  bool have_file = !in_theme && write_icon_file(icon_folder, 32);
  t->icon_name_ = in_theme ? panel_icon_name : have_file ? icon_name : "";
  if (have_file) {
    t->icon_folder_ = icon_folder.string();
    add_to_icon_theme(t->icon_folder_);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool made = t->make_indicator();
  // Without a session bus there is no notification area either: the icon then shows nowhere.
  if (made && bus) {
    t->watch_ = g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &TrayEvents::watcher_appeared, nullptr, t.get(), nullptr);
  }
  if (bus) g_object_unref(bus);
  if (!made) return nullptr;
  return t;
}

// A fresh menu each time: the library takes the menu over for the icon it belongs to.
bool Tray::make_indicator() {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return false;
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app_, "tray.open", "Open Corvelle"));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app_, "tray.quit", "Quit Corvelle"));
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  menu_ = menu;
  indicator_ = app_indicator_new("main", icon_name_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return false;
  registered_ = false;
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&TrayEvents::connection_changed), this);
  if (!icon_folder_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
  app_indicator_set_title(indicator_, "Corvelle");
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return true;
}

void Tray::drop_indicator() {
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    menu_ = nullptr;
  }
}

Tray::~Tray() {
  if (check_) g_source_remove(check_);
  if (watch_) g_bus_unwatch_name(watch_);
  drop_indicator();
}

void Tray::set_visible(bool visible) {
  visible_ = visible;
  if (indicator_)
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace corvelle::lib
