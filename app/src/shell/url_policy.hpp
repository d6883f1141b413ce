#pragma once
// What the main window may show: the storefront's own pages (app pages) and the built-in fallback page. The
// checks are byte comparisons on an already parsed URL; they allocate nothing and are called on every
// navigation and by every page event writer.
#include "url/url.hpp"

#include <cstdint>
#include <string_view>

namespace corvelle::shell {

enum class UrlVerdict : std::uint8_t {
  Stay = 0,    // may be shown inside the window
  Open = 1,    // belongs in the system browser
  Refuse = 2,  // neither shown nor opened
};

// The page rule on a path alone: the storefront paths the app may show.
bool is_app_path(std::string_view path);

// Same scheme, same host, same effective port as `site`, no credentials, and a path the page rule accepts.
// Query and fragment play no part.
bool is_app_page(url::Url const& site, url::Url const& url);

// The built-in page's origin: the scheme "corvelle-app" with the host "localhost" (any port). Only the custom
// scheme counts: an http(s) host on loopback could be answered by any local process.
bool is_builtin_page(url::Url const& url);

// An https URL with a host and no credentials: what may be handed to the system browser.
bool is_external_https(url::Url const& url);

// Empty user name and no password.
bool has_no_credentials(url::Url const& url);

// Built-in page, about:blank, about:srcdoc and app pages stay; other external https opens outside; the rest is
// refused.
UrlVerdict classify_url(url::Url const& site, url::Url const& url);

}  // namespace corvelle::shell
