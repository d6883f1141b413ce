#include "lib/tray.hpp"

#include "lib/app.hpp"
#include "lib/icon.hpp"
#include "lib/menu.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace corvelle::lib {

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
  // The panel looks the name up in its own icon theme; the picture goes to a folder of ours only when this
  // program's theme lacks the name (not installed), and then the panel is told that folder.
  bool in_theme = theme_has_icon(panel_icon_name);
  bool have_file = !in_theme && write_icon_file(icon_folder, 32);
  const char* name = in_theme ? panel_icon_name : have_file ? icon_name : "";
  t->indicator_ = app_indicator_new("main", name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!t->indicator_) return nullptr;
  if (have_file) app_indicator_set_icon_theme_path(t->indicator_, icon_folder.c_str());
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
