#pragma once
// The app's own state on a sealed desktop as end-to-end programs see and prepare it: its files and log, its
// window, its keyring entries, and a signed-in session put where the app reads it at start.
#include "cloud/records_session.hpp"
#include "json/record.hpp"
#include "kit/desktop/desktop.hpp"
#include "store/keychain_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::kit {

// In large blocks: the log is read again and again while a test waits for a line, and a character at a time
// is slow in the sanitized build.
inline std::string read_file(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  std::vector<char> block(64 << 10);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    out.append(block.data(), static_cast<std::size_t>(in.gcount()));
  return out;
}

inline void write_file(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::filesystem::path settings_path(Desktop const& desk) { return desk.app_config_dir() / "settings.json"; }

inline std::string app_log(Desktop const& desk) { return read_file(desk.app_log_dir() / "corvelle.log"); }

// Waits until the app's log holds `text`.
inline bool log_has(Desktop const& desk, std::string const& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return Desktop::eventually([&] { return app_log(desk).find(text) != std::string::npos; }, timeout);
}

// Whether a window titled exactly "Corvelle" is mapped now.
inline bool window_shown(Desktop& desk) {
  auto& p = desk.start({"xdotool", "search", "--onlyvisible", "--name", "^Corvelle$"});
  p.wait_exit(std::chrono::seconds(20));
  return !p.output().empty();
}

// Installs the build's icon theme (hicolor) for the desktop's user, as a package would for everyone.
inline void install_icon_theme(Desktop const& desk) {
  auto to = desk.data_home() / "icons" / "hicolor";
  std::filesystem::create_directories(to);
  std::filesystem::copy(CORVELLE_ICON_THEME_DIR, to, std::filesystem::copy_options::recursive);
}

// The app's entries in the desktop's keyring.
inline store::KeychainStore app_keychain() { return store::KeychainStore("app.corvelle.desktop"); }

// An entry of the app's keyring (none: absent or unreadable).
inline std::optional<std::string> stored(std::string const& entry) {
  auto r = app_keychain().get(entry);
  if (!r) return std::nullopt;
  return *r;
}

// Signs the app in before it starts: a session of the desktop's service, stored as the app keeps it.
inline void store_session(Desktop& desk) {
  auto pair = desk.service().issue_session();
  auto keychain = app_keychain();
  EXPECT_TRUE(keychain.set("session", json::write(cloud::StoredSession::from(pair))));
  EXPECT_TRUE(keychain.set("session-access", json::write(cloud::AccessToken::from(pair))));
}

}  // namespace corvelle::kit
