/*
 * Builds the menu bar and acts on its items. Each item carries a string id, and activating it
 * passes that id to menu_event_handler, which compares it with the ids it knows, so an id must be
 * spelt the same where the item is built and where it is handled. Library and Reload go through
 * shell::navigate, while Back and Forward run script in the page when it belongs to the site.
 */
#include "shell/menu.hpp"

#include "json/writer.hpp"
#include "handle/app.hpp"
#include "shell/navigation.hpp"
#include "shell/url_checks.hpp"
#include "shell/window.hpp"

#include <string>

namespace corvelle::lib {

namespace {

// One per item, freed with its signal connection. The id is copied, but `app` is only pointed to
// and must outlive the widget.
struct ItemData {
  App* app;
  std::string id;
};

GtkWidget* item(App& app, GtkAccelGroup* accel, const char* id, const char* text, guint key = 0,
                GdkModifierType mods = GdkModifierType(0)) {
  GtkWidget* w = menu_item(app, id, text);
  if (key != 0) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  return w;
}

}  // namespace

GtkWidget* menu_item(App& app, const char* id, const char* text) {
  GtkWidget* w = gtk_menu_item_new_with_label(text);
  gtk_widget_set_name(w, id);
  auto* data = new ItemData{&app, id};
  g_signal_connect_data(
      w, "activate", G_CALLBACK(+[](GtkMenuItem*, ItemData* d) { menu_event_handler(*d->app, d->id); }), data,
      [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
  return w;
}

// The shortcuts work only once the caller adds `accel` to a window; the caller also owns that
// group's reference.
Menu build_menu(App& app) {
  Menu m;
  m.accel = gtk_accel_group_new();
  m.bar = gtk_menu_bar_new();
  auto ctrl = GDK_CONTROL_MASK, alt = GDK_MOD1_MASK;
  gtk_menu_shell_append(GTK_MENU_SHELL(m.bar), item(app, m.accel, "go.back", "Back", GDK_KEY_Left, alt));
  gtk_menu_shell_append(GTK_MENU_SHELL(m.bar), item(app, m.accel, "go.library", "Library", GDK_KEY_L,
                                                    GdkModifierType(ctrl | GDK_SHIFT_MASK)));
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(sub), m.accel);
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), item(app, m.accel, "go.forward", "Forward", GDK_KEY_Right, alt));
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), item(app, m.accel, "go.reload", "Reload", GDK_KEY_r, ctrl));
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), item(app, m.accel, "app.log", "Show Log File"));
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), item(app, m.accel, "app.quit", "Quit Corvelle", GDK_KEY_q, ctrl));
  GtkWidget* top = gtk_menu_item_new_with_label("Corvelle");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
  gtk_menu_shell_append(GTK_MENU_SHELL(m.bar), top);
  return m;
}

void menu_event_handler(App& app, std::string_view id) {
  auto* w = app.main_window();
  if (id == "go.back") {
    if (!w) return;
    auto const& uri = w->committed_uri();
    // With nothing committed, or a page off the site, Back opens the library instead of stepping
    // through that page's history.
    if (uri.empty() || !shell::is_app_page(uri, app.build.site_origin)) {
      shell::navigate(app, shell::NavTarget::home);
      return;
    }
    std::string library;
    // append_quoted adds the quotation marks, so the address can be joined into the script as a
    // string literal.
    json::append_quoted(library, shell::site_url(app.build.site_origin, "/library"));
    // A history length of 1 means the current page is the only entry, so back() would do nothing
    // and the library is loaded instead.
    w->evaluate("if(history.length>1){history.back()}else{location.assign(" + library + ")}");
  } else if (id == "go.forward") {
    if (w && shell::is_app_page(w->committed_uri(), app.build.site_origin)) w->evaluate("history.forward()");
  } else if (id == "go.reload") {
    shell::navigate(app, shell::NavTarget::reload);
  } else if (id == "go.library") {
    shell::navigate(app, shell::NavTarget::home);
  } else if (id == "app.log") {
    reveal_log_file(app);
  } else if (id == "app.quit" || id == "tray.quit") {
    app.request_exit(0);
  } else if (id == "tray.open") {
    shell::show_main_window(app);
  }
}

}  // namespace corvelle::lib
