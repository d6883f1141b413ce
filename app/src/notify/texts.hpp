#pragma once
// The words of the desktop notifications: pure functions of the notices the core hands over.
#include "shared/host.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::notify {

struct Notification {
  std::string title;
  std::string body;
};

// A failure text may be long: its notification body keeps at most this many characters before "…".
inline constexpr std::size_t failure_body_chars = 180;

// The notification for an install job that ended; none for a cancelled job.
std::optional<Notification> install_text(core::InstallNotice const& notice);

// The notification for a new build that may be installed.
Notification new_build_text(core::BuildNotice const& notice);

// The notification for a window hidden to the background on a desktop with no notification area, where the
// program would otherwise seem to have ended.
Notification still_running_text();

// White-space runs (Unicode, line breaks included) become one blank, none at either end; a result longer than
// `failure_body_chars` characters is cut there and ends with "…".
std::string tidy_failure(std::string_view text);

// The body as the notification server reads it: escaped for servers that read bodies as markup, so names and
// failure texts from outside show as written; unchanged otherwise.
std::string body_for_server(std::string const& body, bool server_reads_markup);

}  // namespace corvelle::notify
