#pragma once
// Checks on page addresses shared by the permission check, page delivery and the window's hooks.
#include <string>
#include <string_view>

namespace corvelle::shell {

// The built-in page's origin.
inline constexpr std::string_view builtin_scheme = "corvelle-app";
inline constexpr std::string_view builtin_host = "localhost";
inline constexpr std::string_view builtin_origin = "corvelle-app://localhost";
inline constexpr std::string_view builtin_index = "corvelle-app://localhost/index.html";

// Whether the URL is on the built-in page's origin.
bool is_builtin_page(std::string_view url);

// Whether `url` is an https URL of exactly the site's host and port, without user name or password.
bool same_site_origin(std::string_view url, std::string_view site_origin);

// Whether the main window's page at `url` is a storefront page (events go only to those).
bool is_app_page(std::string_view url, std::string_view site_origin);

// The site origin with `path` and no query or fragment.
std::string site_url(std::string_view site_origin, std::string_view path);

}  // namespace corvelle::shell
