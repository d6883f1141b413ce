#pragma once
// The few X11 calls the desktop kit makes itself.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvelle::kit::x11 {

// Waits until a window manager says it runs on the display (_NET_SUPPORTING_WM_CHECK on the root window).
bool wait_for_window_manager(std::string const& display, std::chrono::milliseconds timeout);
// The icons a managed window titled exactly `title` carries in _NET_WM_ICON, as width x height pairs (empty:
// no such window, or no icon).
std::vector<std::pair<int, int>> window_icon_sizes(std::string const& display, std::string const& title);
// Writes the root window's pixels as a PNG.
bool screenshot(std::string const& display, std::filesystem::path const& png);

}  // namespace corvelle::kit::x11
