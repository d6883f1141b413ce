/*
 * Switches the program's start at login on and off through a desktop entry in the user's autostart
 * folder. Enabling builds the entry's text and puts it in place by way of a temporary file,
 * disabling removes the entry, and the query reads it back from disk. No separate flag is kept
 * here, so a change another program makes to the entry shows at the next query.
 */
#include "settings/autostart.hpp"

#include "util/folders.hpp"
#include "util/json_file.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvelle::settings {

namespace {

// Reads errno, so it has to run before any clean-up call that could overwrite it.
AutostartError sys_error(std::string what) { return AutostartError{what + ": " + std::strerror(errno)}; }

}  // namespace

std::filesystem::path Autostart::entry_path(std::string const& app_id) {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / (app_id + ".desktop");
}

// Escapes twice: first for a quoted Exec argument, then for a key file string. A dollar sign thus
// gets one backslash in the first pass and two in the file, and a percent sign is doubled because
// a single one would start a field code.
std::string exec_line(std::filesystem::path const& executable) {
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --background";
  // The key file's own escapes for a string value.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string entry_text(std::filesystem::path const& executable) {
  return "[Desktop Entry]\nType=Application\nName=Corvelle\nExec=" + exec_line(executable) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

boost::system::result<void, AutostartError> write_file_durably(std::filesystem::path const& path,
                                                                std::filesystem::path const& temporary,
                                                                std::string_view text) {
  auto folder = path.parent_path();
  if (auto ec = util::make_private_folders(folder))
    return AutostartError{"the folder cannot be made: " + ec.message()};
  // A device, pipe or socket at the path stays: the rename below would swap it for a plain file.
  if (auto replaceable = util::json_file::check_replaceable(path); !replaceable)
    return AutostartError{"the file cannot be replaced: " + replaceable.error().code.message()};
  // The mode given here counts only when the file is created; the fchmod below also covers a
  // temporary file left from an earlier run.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sys_error("the temporary file cannot be opened");
  ::fchmod(fd, 0600);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = sys_error("the temporary file cannot be written");
      ::close(fd);
      return e;
    }
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0) {
    auto e = sys_error("the temporary file cannot be flushed");
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return sys_error("the temporary file cannot be closed");
  // The rename swaps the file in one step, so a reader finds either the old entry or the complete
  // new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return sys_error("the file cannot be replaced");
  // Flushing the folder makes the rename itself last through a crash. A failure here is not
  // reported, as the new file is already in place.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

boost::system::result<void, AutostartError> Autostart::enable() const {
  auto tmp = entry;
  // Appends to the file name without a separator, keeping the temporary file in the same folder,
  // as rename cannot cross file systems.
  tmp += ".tmp";
  return write_file_durably(entry, tmp, entry_text(executable));
}

boost::system::result<void, AutostartError> Autostart::disable() const {
  // An entry that is already gone counts as success, so disabling twice is fine.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return sys_error("the entry cannot be removed");
  return {};
}

boost::system::result<bool, AutostartError> Autostart::is_enabled() const {
  std::error_code ec;
  if (!std::filesystem::exists(entry, ec)) {
    // Absence alone means disabled; an error means the question could not be answered.
    if (ec) return AutostartError{ec.message()};
    return false;
  }
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  bool ok = g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &err);
  if (!ok) {
    std::string text = err ? err->message : "unreadable";
    if (err) g_error_free(err);
    g_key_file_free(kf);
    return AutostartError{text};
  }
  GError* herr = nullptr;
  gboolean hidden = g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", &herr);
  // A missing Hidden key also arrives here as an error, and the entry then counts as enabled.
  if (herr) {
    hidden = FALSE;
    g_error_free(herr);
  }
  g_key_file_free(kf);
  return !hidden;
}

}  // namespace corvelle::settings
