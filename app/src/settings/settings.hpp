#pragma once
// The user's settings: `settings.json` in the configuration folder, read once at start; the background
// setting changes through cv_settings_set, the quiet hours never change during a run.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::lib {
class App;
}

namespace corvelle::settings {

struct Stored {
  bool background = false;
  std::optional<std::uint16_t> quietStart;
  std::optional<std::uint16_t> quietEnd;
  friend bool operator==(Stored const&, Stored const&) = default;
};

struct Settings {
  Settings(std::filesystem::path p, Stored s) : path(std::move(p)), stored(s) {}
  const std::filesystem::path path;
  // Guards `stored`, held only to read or replace it. Saves run one at a time in call order (the settings
  // commands' serial line) and replace `stored` once the file is on disk.
  std::mutex mutex;
  Stored stored;

  Stored snapshot() {
    std::lock_guard<std::mutex> l(mutex);
    return stored;
  }
};

// The file's text: an object or an array of at most three values, strictly read; any fault gives none.
std::optional<Stored> parse(std::string_view text);
// The whole file at `path` read and parsed; defaults when it is missing, unreadable or broken.
Stored read_file(std::filesystem::path const& path);
// The text the application writes: two-space indent, one key per line, no line feed after the brace.
std::string render(Stored const& s);

// The background setting under the lock; false before setup registered the settings.
bool background_enabled(lib::App& app);

}  // namespace corvelle::settings
