#pragma once
// The few X11 calls the desktop kit makes itself.
#include <chrono>
#include <filesystem>
#include <string>

namespace corvelle::kit::x11 {

// Waits until a window manager says it runs on the display (_NET_SUPPORTING_WM_CHECK on the root window).
bool wait_for_window_manager(std::string const& display, std::chrono::milliseconds timeout);
// Writes the root window's pixels as a PNG.
bool screenshot(std::string const& display, std::filesystem::path const& png);

}  // namespace corvelle::kit::x11
