#include "notify/notify.hpp"

#include "lib/app.hpp"
#include "notify/texts.hpp"
#include "runtime/runtime.hpp"
#include "shell/window.hpp"

#include <boost/asio/post.hpp>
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
// discarded. `program` is the application name and icon. Blocking pool only.
void show_blocking(std::string const& program, std::string const& identity, std::string const& title,
                   std::string const& body) {
  static std::mutex init_mutex;
  {
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted() && !notify_init(program.c_str())) return;
  }
  auto shown_body = body_for_server(body, server_reads_markup());
  NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), program.c_str());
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

}  // namespace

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
