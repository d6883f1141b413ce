/*
 * Compares page addresses given as text. origin_of reduces an address to lower-case scheme and
 * host, port and a credentials flag, and the checks compare those fields, so path, query and
 * fragment play no part and an unparsable address matches nothing. site_url only joins strings.
 */
#include "shell/url_checks.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <optional>

namespace corvelle::shell {

namespace {

struct Origin {
  std::string scheme, host;
  unsigned port = 0;
  bool credentials = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

std::optional<Origin> origin_of(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o;
  o.scheme = lower(parsed->scheme());
  o.host = lower(parsed->encoded_host());
  if (o.host.empty()) return std::nullopt;
  o.credentials = parsed->has_userinfo();
  if (parsed->has_port()) {
    if (parsed->port().empty()) o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
    else if (parsed->port_number() == 0) return std::nullopt;
    else o.port = parsed->port_number();
  } else {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  }
  return o;
}

}  // namespace

bool is_builtin_page(std::string_view url) {
  auto o = origin_of(url);
  return o && o->scheme == builtin_scheme && o->host == builtin_host && o->port == 0 && !o->credentials;
}

bool same_site_origin(std::string_view url, std::string_view site_origin) {
  auto page = origin_of(url);
  auto site = origin_of(site_origin);
  return page && site && page->scheme == "https" && site->scheme == "https" && !page->credentials &&
         page->host == site->host && page->port == site->port;
}

bool is_app_page(std::string_view url, std::string_view site_origin) { return same_site_origin(url, site_origin); }

std::string site_url(std::string_view site_origin, std::string_view path) {
  std::string base(site_origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (path.empty() || path.front() != '/') base += '/';
  base += path;
  return base;
}

}  // namespace corvelle::shell
