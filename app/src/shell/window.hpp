#pragma once
// The one main window: a menu bar over one web view. GTK objects; main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

  lib::App& app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string committed_;
  bool destroyed_ = false;
};

}  // namespace corvelle::shell
