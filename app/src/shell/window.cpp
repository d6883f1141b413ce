#include "shell/window.hpp"

#include "bridge/channel.hpp"
#include "lib/app.hpp"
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

MainWindow::~MainWindow() {
  loads_done_.clear();
  for (auto* r : loads_) {
    g_signal_handlers_disconnect_by_data(r, this);
    g_object_weak_unref(G_OBJECT(r), &MainWindow::on_resource_gone, this);
  }
  loads_.clear();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(view_);
  g_object_unref(window_);
}

void MainWindow::load(std::string const& uri) {
  if (!destroyed_) webkit_web_view_load_uri(view_, uri.c_str());
}

void MainWindow::evaluate(std::string_view script) {
  if (destroyed_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void MainWindow::evaluate(std::string_view script, std::function<void()> done) {
  if (destroyed_) {
    done();
    return;
  }
  auto* held = new std::function<void()>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        (*fn)();
      },
      held);
}

void MainWindow::when_loads_done(std::function<void()> done) {
  if (loads_.empty()) {
    done();
    return;
  }
  loads_done_.push_back(std::move(done));
}

void MainWindow::on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                     MainWindow* self) {
  if (!self->loads_.insert(resource).second) return;
  g_signal_connect(resource, "finished", G_CALLBACK(&MainWindow::on_resource_finished), self);
  g_object_weak_ref(G_OBJECT(resource), &MainWindow::on_resource_gone, self);
}

void MainWindow::on_resource_finished(WebKitWebResource* resource, MainWindow* self) {
  g_signal_handlers_disconnect_by_data(resource, self);
  g_object_weak_unref(G_OBJECT(resource), &MainWindow::on_resource_gone, self);
  self->load_ended(resource);
}

void MainWindow::on_resource_gone(gpointer self, GObject* resource) {
  static_cast<MainWindow*>(self)->load_ended(reinterpret_cast<WebKitWebResource*>(resource));
}

void MainWindow::load_ended(WebKitWebResource* resource) {
  if (loads_.erase(resource) == 0 || !loads_.empty()) return;
  auto waiting = std::move(loads_done_);
  loads_done_.clear();
  for (auto& fn : waiting) fn();
}

bool MainWindow::visible() const { return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::show_and_focus() {
  if (destroyed_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() {
  if (!destroyed_) gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, MainWindow* self) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    self->committed_ = uri ? uri : "";
  }
}

void MainWindow::on_uri_changed(WebKitWebView* view, GParamSpec*, MainWindow* self) {
  // A change while no load is in flight is a same-document one; a provisional load changes the URI too, but
  // its page is not shown until it commits.
  if (webkit_web_view_is_loading(view)) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_ = uri ? uri : "";
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, MainWindow* self) {
  return lib::on_window_close_request(self->app_, *self) ? TRUE : FALSE;
}

void MainWindow::on_destroy(GtkWidget*, MainWindow* self) {
  // The only window is gone: the application ends.
  self->destroyed_ = true;
  self->app_.request_exit(0);
}

}  // namespace corvelle::shell
