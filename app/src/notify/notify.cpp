#include "notify/notify.hpp"

#include "handle/app.hpp"
#include "assets/icon.hpp"
#include "notify/texts.hpp"
#include "runtime/runtime.hpp"
#include "shell/window.hpp"

#include <boost/asio/post.hpp>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace corvelle::notify {
namespace {

// Whether the user can see the main window now. Main thread only. A window whose state cannot be read counts
// as seen: the page in it shows the job's end.
bool window_in_view(lib::App& app) {
  auto* w = app.main_window();
  if (!w || w->destroyed()) return false;
  auto* widget = GTK_WIDGET(w->window());
  if (!gtk_widget_get_visible(widget)) return false;
  auto* gdk = gtk_widget_get_window(widget);
  if (!gdk) return true;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (c->data && std::strcmp(static_cast<char const*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// Shows one notification through the desktop's notification server and waits for its answer, which is
// discarded. `program` is the application name; the icon is the application's own, by its theme name.
// Blocking pool only.
void show_blocking(std::string const& program, std::string const& identity, std::string const& title,
                   std::string const& body) {
  static std::mutex init_mutex;
  {
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted() && !notify_init(program.c_str())) return;
  }
  auto shown_body = body_for_server(body, server_reads_markup());
  NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), lib::icon_name);
  if (!n) return;
  // The desktop entry names the application, as the identity does; servers use it for the icon and grouping.
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(identity.c_str()));
  GError* error = nullptr;
  notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
}

// Hands one notification to a new task on the blocking pool and returns; no handle is kept.
void spawn(lib::App& app, std::string identity, std::string title, std::string body) {
  boost::asio::post(runtime::blocking_pool(),
                    [program = app.build.program, identity = std::move(identity), title = std::move(title),
                     body = std::move(body)] { show_blocking(program, identity, title, body); });
}

// Whether some program owns the notification-area watcher's name on the session bus now. No bus counts as no
// watcher. Blocking pool only.
bool tray_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

void hidden_to_background(lib::App& app) {
  if (app.still_running_shown.load()) return;
  boost::asio::post(runtime::blocking_pool(), [&app] {
    if (tray_watcher_present()) return;
    // Once per run, however many hides raced to this point.
    if (app.still_running_shown.exchange(true)) return;
    auto text = still_running_text();
    show_blocking(app.build.program, app.build.app_id, text.title, text.body);
  });
}

void install_result(lib::App& app, core::InstallNotice notice) {
  auto text = install_text(notice);
  if (!text) return;
  lib::on_main(app, [&app, text = std::move(*text)]() mutable {
    if (window_in_view(app)) return;
    spawn(app, app.build.app_id, std::move(text.title), std::move(text.body));
  });
}

void new_build_ready(lib::App& app, core::BuildNotice notice) {
  auto text = new_build_text(notice);
  spawn(app, app.build.app_id, std::move(text.title), std::move(text.body));
}

}  // namespace corvelle::notify
