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

std::unique_ptr<Tray> Tray::create(App& app, std::filesystem::path const& icon_folder) {
  std::unique_ptr<Tray> t(new Tray);
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return nullptr;
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, "tray.open", "Open Corvelle"));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, "tray.quit", "Quit Corvelle"));
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  t->menu_ = menu;
  bool have_icon = write_icon(icon_folder);
  t->indicator_ = app_indicator_new("main", have_icon ? "corvelle" : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!t->indicator_) return nullptr;
  if (have_icon) app_indicator_set_icon_theme_path(t->indicator_, icon_folder.c_str());
  app_indicator_set_title(t->indicator_, "Corvelle");
  app_indicator_set_menu(t->indicator_, GTK_MENU(menu));
  app_indicator_set_status(t->indicator_, APP_INDICATOR_STATUS_PASSIVE);
  return t;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

void Tray::set_visible(bool visible) {
  visible_ = visible;
  app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace corvelle::lib
