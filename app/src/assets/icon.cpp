/*
 * Supplies the program's picture to GTK windows and to icon files on disk. Windows ask the icon
 * theme first and fall back to the picture compiled in as a resource, which is also the source of
 * the files. Both resource readers go through register_once, because a lookup made before
 * registration finds nothing.
 */
#include "assets/icon.hpp"

#include <mutex>

// Made by glib-compile-resources --manual-register (app/icons.cmake): registers the embedded picture.
extern "C" void corvelle_icon_register_resource(void);

namespace corvelle::lib {

namespace {
constexpr const char* resource_path = "/app/corvelle/desktop/icon-256.png";
constexpr const char* small_path = "/app/corvelle/desktop/icon-32.png";
constexpr int small_size = 32;

void register_once() {
  static std::once_flag registered;
  std::call_once(registered, [] { corvelle_icon_register_resource(); });
}
}

bool theme_has_icon(const char* name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  return theme && gtk_icon_theme_has_icon(theme, name);
}

GdkPixbuf* embedded_icon() {
  register_once();
  return gdk_pixbuf_new_from_resource(resource_path, nullptr);
}

void set_window_icon(GtkWindow* window) {
  if (theme_has_icon(icon_name)) {
    gtk_window_set_default_icon_name(icon_name);
    gtk_window_set_icon_name(window, icon_name);
    return;
  }
  GdkPixbuf* picture = embedded_icon();
  if (!picture) return;
  gtk_window_set_default_icon(picture);
  gtk_window_set_icon(window, picture);
  // GTK holds references of its own by now; this drops the one embedded_icon handed over.
  g_object_unref(picture);
}

bool write_icon_file(std::filesystem::path const& folder, int size) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Written beside and renamed, so a panel never reads half a file.
  auto path = folder / (std::string(icon_name) + ".png");
  auto temporary = path;
  temporary += ".tmp";
  bool ok = false;
  if (size == small_size) {
    // Rendered at this size when the program was built: its bytes go out as they are.
    register_once();
    if (GBytes* png = g_resources_lookup_data(small_path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
      gsize length = 0;
      auto const* data = static_cast<gchar const*>(g_bytes_get_data(png, &length));
      // The length is passed because PNG data contains zero bytes; -1 would make GLib stop at the
      // first one.
      ok = g_file_set_contents(temporary.c_str(), data, static_cast<gssize>(length), nullptr);
      g_bytes_unref(png);
    }
  } else {
    GdkPixbuf* picture = embedded_icon();
    if (!picture) return false;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_HYPER);
    g_object_unref(picture);
    if (!scaled) return false;
    ok = gdk_pixbuf_save(scaled, temporary.c_str(), "png", nullptr, nullptr);
    g_object_unref(scaled);
  }
  // A failed create_directories needs no check of its own: without the folder the write fails and
  // ok is false. The rename sets ec anew, so the result below speaks for the rename alone.
  if (ok) std::filesystem::rename(temporary, path, ec);
  return ok && !ec;
}

}  // namespace corvelle::lib
