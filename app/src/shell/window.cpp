/*
 * Runs the main window after its construction and tracks three things: the committed address, the
 * requests in flight and whether the GTK window is gone. Resource signals fill and empty loads_,
 * and when its last entry goes, load_ended runs the callbacks that when_loads_done queued. Once
 * on_destroy sets destroyed_, the methods that would use the widgets do nothing or finish at once.
 */
#include "shell/window.hpp"

#include "handle/app.hpp"

namespace corvelle::shell {

MainWindow::~MainWindow() {
  loads_done_.clear();
  for (auto* r : loads_) {
    g_signal_handlers_disconnect_by_data(r, this);
    // The weak reference carries `this`; left in place, it would call into a freed object when the
    // resource is finalized.
    g_object_weak_unref(G_OBJECT(r), &MainWindow::on_resource_gone, this);
  }
  loads_.clear();
  // Handlers go before the widget is destroyed, so tearing down here does not reach on_destroy and
  // ask the application to exit.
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
  // The C callback carries a single pointer, so the function moves to the heap and the callback's
  // unique_ptr frees it after the call. The callback does not touch this object, which may be gone
  // by then.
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
  // A resource already in the set keeps its one pair of watches.
  if (!self->loads_.insert(resource).second) return;
  g_signal_connect(resource, "finished", G_CALLBACK(&MainWindow::on_resource_finished), self);
  g_object_weak_ref(G_OBJECT(resource), &MainWindow::on_resource_gone, self);
}

void MainWindow::on_resource_finished(WebKitWebResource* resource, MainWindow* self) {
  g_signal_handlers_disconnect_by_data(resource, self);
  // Both watches go before the load is counted as ended, so the resource's later finalization is
  // not reported as a second end.
  g_object_weak_unref(G_OBJECT(resource), &MainWindow::on_resource_gone, self);
  self->load_ended(resource);
}

// The resource is already being finalized: its pointer serves only as a key to erase.
void MainWindow::on_resource_gone(gpointer self, GObject* resource) {
  static_cast<MainWindow*>(self)->load_ended(reinterpret_cast<WebKitWebResource*>(resource));
}

void MainWindow::load_ended(WebKitWebResource* resource) {
  if (loads_.erase(resource) == 0 || !loads_.empty()) return;
  // The list is moved out first, so a callback may call when_loads_done again without changing the
  // vector being walked.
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

void MainWindow::on_destroy(GtkWidget*, MainWindow* self) {
  // The only window is gone: the application ends.
  self->destroyed_ = true;
  self->app_.request_exit(0);
}

}  // namespace corvelle::shell
