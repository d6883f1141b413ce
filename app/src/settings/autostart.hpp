#pragma once
// Start at login: a desktop entry in $XDG_CONFIG_HOME/autostart named after the application identifier, whose
// Exec line starts this executable with the one argument "--background".
#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvelle::settings {

struct AutostartError {
  std::string text;
};

struct Autostart {
  std::filesystem::path entry;       // .../autostart/{app_id}.desktop
  std::filesystem::path executable;  // the program to start

  // $XDG_CONFIG_HOME (or ~/.config)/autostart/{app_id}.desktop.
  static std::filesystem::path entry_path(std::string const& app_id);

  boost::system::result<void, AutostartError> enable() const;
  boost::system::result<void, AutostartError> disable() const;
  // Registered: the entry exists and does not say Hidden=true. An error when that cannot be told.
  boost::system::result<bool, AutostartError> is_enabled() const;
};

// The Exec value for one program path and "--background", quoted by the Desktop Entry rules (the path in
// double quotes with ", `, $ and \ escaped, % doubled), written as a key-file string value.
std::string exec_line(std::filesystem::path const& executable);
std::string entry_text(std::filesystem::path const& executable);

// Writes `text` to `path` so that a crash leaves the old file or the new one, never a torn one: a temporary
// file beside it (0600) is written whole and flushed to disk, renamed over `path`, and the folder flushed.
// The folder (and missing parents) is made 0700. The temporary file is left behind on failure.
boost::system::result<void, AutostartError> write_file_durably(std::filesystem::path const& path,
                                                                std::filesystem::path const& temporary,
                                                                std::string_view text);

}  // namespace corvelle::settings
