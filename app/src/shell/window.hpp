#pragma once
// The one main window: a menu bar over one web view. GTK objects; main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::lib {
class App;
}

namespace corvelle::shell {

inline constexpr std::string_view main_label = "main";
// Sizes of the page area (the web view); the menu bar comes on top of them.
inline constexpr int default_width = 1180, default_height = 800;
inline constexpr int min_width = 720, min_height = 540;

class MainWindow {
 public:
  // Makes the window (hidden) around a new web view of `context` whose content manager carries the bridge.
  // `menu_bar` and `accel` may be null (tests without menus).
  MainWindow(lib::App& app, WebKitWebContext* context, GtkWidget* menu_bar, GtkAccelGroup* accel);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  std::string_view label() const { return main_label; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // The address of the document the view shows: taken when a load commits and on same-document changes
  // (history.pushState), never from a provisional load that may still fail.
  std::string const& committed_uri() const { return committed_; }

  void load(std::string const& uri);
  // Hands a script to the view; its result and any failure are ignored.
  void evaluate(std::string_view script);
  // The same, and `done` runs on the main thread once the page has run the script (or it failed, or the view
  // went away first). With the window destroyed it runs at once.
  void evaluate(std::string_view script, std::function<void()> done);
  // Runs `done` once none of the page's requests (its documents, scripts, fetches...) is in flight; at once when
  // none is. Dropped, not run, when the window object goes first.
  void when_loads_done(std::function<void()> done);
  bool visible() const;
  bool destroyed() const { return destroyed_; }
  // Un-minimise, show and focus; each failure ignored.
  void show_and_focus();
  void hide();

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, MainWindow* self);
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, MainWindow* self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, MainWindow* self);
  static void on_destroy(GtkWidget*, MainWindow* self);
  static void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, MainWindow* self);
  static void on_resource_finished(WebKitWebResource* resource, MainWindow* self);
  static void on_resource_gone(gpointer self, GObject* resource);
  void load_ended(WebKitWebResource* resource);

  lib::App& app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string committed_;
  bool destroyed_ = false;
  std::set<WebKitWebResource*> loads_;  // not referenced: each is watched until it finishes or is finalized
  std::vector<std::function<void()>> loads_done_;
};

}  // namespace corvelle::shell
