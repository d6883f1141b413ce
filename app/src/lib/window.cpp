// The main window's construction and close button, which reach the page channel and the close rule.
#include "shell/window.hpp"

#include "bridge/channel.hpp"
#include "handle/app.hpp"
#include "lib/window_events.hpp"

namespace corvelle::shell {

MainWindow::MainWindow(lib::App& app, WebKitWebContext* context, GtkWidget* menu_bar, GtkAccelGroup* accel)
    : app_(app) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, "Corvelle");
  gtk_window_set_role(window_, "main");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  bridge::install(app_, ucm);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                       nullptr));
  g_object_unref(ucm);  // the view holds it
  g_object_ref_sink(view_);
  // The page's own minimum: the window's is that plus the menu bar.
  gtk_widget_set_size_request(GTK_WIDGET(view_), min_width, min_height);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu_bar) gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  if (accel) gtk_window_add_accel_group(window_, accel);
  gtk_widget_show_all(box);
  // The page gets the whole default size; the menu bar is added to it.
  int bar_height = 0;
  if (menu_bar) gtk_widget_get_preferred_height(menu_bar, nullptr, &bar_height);
  gtk_window_set_default_size(window_, default_width, default_height + bar_height);

  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&MainWindow::on_uri_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(&MainWindow::on_resource_started), this);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, MainWindow* self) {
  return lib::on_window_close_request(self->app_, *self) ? TRUE : FALSE;
}

}  // namespace corvelle::shell
