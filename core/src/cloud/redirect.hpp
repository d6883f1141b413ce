#pragma once
// The rules a build download follows redirects by (download services commonly answer with one to another host).
// Every other service call answers a 3xx as a refusal.
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::cloud {

inline constexpr int max_download_redirects = 10;
inline constexpr std::string_view redirect_not_https_text =
    "the service redirected the download to an address that is not https";
inline constexpr std::string_view too_many_redirects_text = "the service redirected the download more than 10 times";

// 301, 302, 303, 307 and 308.
bool is_redirect(unsigned status);

// Where a redirect leads: `location` resolved against the URL it came from, without a fragment. Nothing unless
// that is an https URL with a host.
std::optional<std::string> https_redirect_target(std::string_view from, std::string_view location);

// Whether both are URLs of one origin: scheme and host without regard to case, ports with the scheme's default
// filled in.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace corvelle::cloud
