// Show Log File: the file manager's window on the log folder with the file selected, or, on a desktop without
// a file manager service, the folder in whatever the desktop opens folders with.
#include "handle/app.hpp"
#include "shell/menu.hpp"
#include "log/log.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <filesystem>
#include <string>

namespace corvelle::lib {

namespace {

std::string file_uri(std::filesystem::path const& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

void open_with_default_handler(std::string const& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GdkAppLaunchContext* launch = display ? gdk_display_get_app_launch_context(display) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        g_app_info_launch_default_for_uri_finish(result, &error);
        g_clear_error(&error);
      },
      nullptr);
  if (launch) g_object_unref(launch);
}

// What the asynchronous steps carry from one to the next.
struct Reveal {
  std::string file;    // the log file's URI, for the file manager
  std::string folder;  // the log folder's URI, for the fallback
};

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    // No file manager service (or one that failed or did not answer in time).
    g_clear_error(&error);
    open_with_default_handler(reveal->folder);
  }
  delete reveal;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    open_with_default_handler(reveal->folder);
    delete reveal;
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", reveal->file.c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &on_shown, reveal);
  g_object_unref(bus);
}

}  // namespace

void reveal_log_file(App& app) {
  auto* l = app.log.get();
  if (!l) return;
  auto file = l->file();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) log::write_log_line(*l, "app", "the log was opened from the menu");
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, new Reveal{file_uri(file), file_uri(l->folder)});
}

}  // namespace corvelle::lib
