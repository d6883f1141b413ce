#include "lib/tray.hpp"

#include "lib/app.hpp"
#include "lib/menu.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cmath>

namespace corvelle::lib {

bool write_icon(std::filesystem::path const& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  if (!pb) return false;
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // A violet disc with a lighter ring: the application's mark at notification-area size.
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double dx = x - 15.5, dy = y - 15.5, r = std::sqrt(dx * dx + dy * dy);
      guchar* p = px + y * stride + x * 4;
      double a = std::clamp(15.5 - r, 0.0, 1.0);
      bool ring = r > 7.0 && r < 10.5 && !(dx > 3.0 && std::abs(dy) < 4.0);
      p[0] = ring ? 0xF2 : 0x5B;
      p[1] = ring ? 0xEE : 0x3D;
      p[2] = ring ? 0xFF : 0xF5;
      p[3] = static_cast<guchar>(a * 255);
    }
  }
  auto path = (folder / "corvelle.png").string();
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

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

std::unique_ptr<Tray> Tray::create(App& app, std::filesystem::path const& icon_folder) {
  std::unique_ptr<Tray> t(new Tray(app));
  t->icon_folder_ = icon_folder.string();
  t->have_icon_ = write_icon(icon_folder);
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
  indicator_ = app_indicator_new("main", have_icon_ ? "corvelle" : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return false;
  registered_ = false;
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&TrayEvents::connection_changed), this);
  if (have_icon_) app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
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
