#pragma once
// Where the realtime connection goes: the service's configured address, checked, with the app key and the
// client's description appended. Pure.
#include "cloud/records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvelle::realtime {

// "{wsUrl}/app/{key}?protocol=7&client=corvelle-desktop&version={version}&flash=false", or nothing when the
// address is refused: wsUrl (trimmed, trailing "/" removed) must be an absolute wss URL, or ws on a loopback
// host, without user, password, query or fragment; key is 1 or more of letters, digits, ".", "_" and "-".
// Characters of the version outside letters, digits and "+-._" are left out.
std::optional<std::string> connect_url(cloud::RealtimeConfig const& config, std::string_view version);

}  // namespace corvelle::realtime
