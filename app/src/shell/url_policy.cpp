/*
 * Decides whether a parsed URL stays in the window, opens outside it or is refused. classify_url
 * tries its rules in order and the first match wins; is_app_page compares the origin and then
 * leaves the path to is_app_path, which knows a fixed list and a few prefixed forms. Nothing here
 * keeps state.
 */
#include "shell/url_policy.hpp"

#include <array>

namespace corvelle::shell {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Lower-case Crockford base 32: digits and lower-case letters other than i, l, o and u.
bool is_code_char(char c) { return is_digit(c) || (is_lower(c) && c != 'i' && c != 'l' && c != 'o' && c != 'u'); }

bool is_redeem_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!is_digit(c) && !is_lower(c) && !is_upper(c) && c != '-' && c != '_') return false;
  return true;
}

// "me" is the one two-character name, so it is settled before the length rule would reject it.
// That rule also keeps front() and back() off an empty name. "a-b" passes, "-ab" does not.
bool is_user_name(std::string_view name) {
  if (name.size() == 2) return name == "me";
  if (name.size() < 3 || name.size() > 32) return false;
  auto edge = [](char c) { return is_lower(c) || is_digit(c); };
  if (!edge(name.front()) || !edge(name.back())) return false;
  for (char c : name)
    if (!is_lower(c) && !is_digit(c) && c != '-' && c != '_') return false;
  return true;
}

constexpr std::array<std::string_view, 7> page_paths = {"/library", "/get",    "/redeem", "/link",
                                                        "/signin",  "/signup", "/forgot"};

}  // namespace

bool is_app_path(std::string_view path) {
  for (auto p : page_paths)
    if (path == p) return true;
  // Anything after "/library/" is accepted, even nothing; the other listed pages take no trailing
  // slash.
  if (path.size() >= 9 && starts_with(path, "/library/")) return true;
  if (path.size() < 3) return false;
  if (starts_with(path, "/g/")) {
    // Three characters of prefix and six of code: "/g/ab12cd" passes, "/g/ab12cl" fails on its
    // "l".
    if (path.size() != 9) return false;
    for (char c : path.substr(3))
      if (!is_code_char(c)) return false;
    return true;
  }
  // "/redeem/" alone gets here with an empty code and fails, while "/redeem" has already passed by
  // the list.
  if (path.size() >= 8 && starts_with(path, "/redeem/")) return is_redeem_code(path.substr(8));
  if (starts_with(path, "/u/")) return is_user_name(path.substr(3));
  return false;
}

bool has_no_credentials(url::Url const& url) { return url.username().empty() && url.password().empty(); }

bool is_app_page(url::Url const& site, url::Url const& url) {
  if (url.scheme() != site.scheme()) return false;
  if (!url.has_host() || !site.has_host() || url.host() != site.host()) return false;
  if (url.effective_port() != site.effective_port()) return false;
  if (!has_no_credentials(url)) return false;
  if (url.has_opaque_path()) return false;
  return is_app_path(url.path());
}

bool is_builtin_page(url::Url const& url) {
  return url.scheme() == url::builtin_scheme && url.has_host() && url.host() == url::builtin_host;
}

bool is_external_https(url::Url const& url) {
  return url.scheme() == "https" && url.has_host() && !url.host().empty() && has_no_credentials(url);
}

UrlVerdict classify_url(url::Url const& site, url::Url const& url) {
  if (is_builtin_page(url)) return UrlVerdict::Stay;
  if (url.scheme() == "about" && (url.path() == "blank" || url.path() == "srcdoc")) return UrlVerdict::Stay;
  if (is_app_page(site, url)) return UrlVerdict::Stay;
  // Must come after the app page rule, since an https app page would match here too. A page of the
  // site whose path is_app_path rejects also ends here and opens outside.
  if (is_external_https(url)) return UrlVerdict::Open;
  return UrlVerdict::Refuse;
}

}  // namespace corvelle::shell
