#pragma once
// The application's icon as the desktop knows it: a name in the icon theme (installed with the program under
// hicolor), and the same picture compiled into the program for runs where the theme lacks the name (the build
// tree, a copied executable). Main thread only (GTK's default icon theme).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

namespace corvelle::lib {

// The full-colour icon: windows, launchers, notifications. Also the desktop entry's Icon= value.
inline constexpr const char* icon_name = "app.corvelle.desktop";
// The one-colour variant for the notification area, recoloured by the panel.
inline constexpr const char* panel_icon_name = "app.corvelle.desktop-symbolic";

// Whether the default icon theme has a picture of that name.
bool theme_has_icon(const char* name);

// The embedded 256 x 256 picture (a new reference), or null when it cannot be decoded.
GdkPixbuf* embedded_icon();

// Gives the window its icon: the theme's name when the theme has it, else the embedded picture; without either
// the window simply has none. Also the default of the program's later windows (its dialogs).
void set_window_icon(GtkWindow* window);

// Writes the embedded picture, scaled to `size` pixels (32 px: the one rendered at that size when the program was
// built), as "{folder}/{icon_name}.png" for a panel that reads icons from a folder of ours; false when it cannot.
bool write_icon_file(std::filesystem::path const& folder, int size);

}  // namespace corvelle::lib
