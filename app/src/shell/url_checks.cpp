// The text forms of the URL checks: each text goes through the one URL parser; text it cannot read is no app
// page, no built-in page and no site page.
#include "shell/url_checks.hpp"

#include "shell/url_policy.hpp"

namespace corvelle::shell {

bool is_builtin_page(std::string_view url) {
  auto u = url::parse(url);
  return u && is_builtin_page(*u);
}

bool same_site_origin(std::string_view url, std::string_view site_origin) {
  auto page = url::parse(url);
  auto site = url::parse(site_origin);
  return page && site && page->scheme() == "https" && site->scheme() == "https" && has_no_credentials(*page) &&
         page->has_host() && page->host() == site->host() && page->effective_port() == site->effective_port();
}

bool is_app_page(std::string_view url, std::string_view site_origin) {
  auto page = url::parse(url);
  auto site = url::parse(site_origin);
  return page && site && is_app_page(*site, *page);
}

std::string site_url(std::string_view site_origin, std::string_view path) {
  auto site = url::parse(site_origin);
  if (!site) return {};
  return url::with_path(*site, path).href();
}

}  // namespace corvelle::shell
