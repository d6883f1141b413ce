/*
 * Decides which statuses are redirects, where a redirect leads, and whether two URLs share an
 * origin. Input that does not parse gives no target and no match rather than an error.
 */
#include "cloud/redirect.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace corvelle::cloud {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values other than EOF, which a
  // plain char may hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(Origin const&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  Origin o{lower(u->scheme()), lower(u->encoded_host_address()), 0};
  if (o.host.empty()) return std::nullopt;
  // An explicit port wins over the default, so https without a port equals https with 443. Other
  // schemes without a port keep 0.
  if (u->has_port() && !u->port().empty()) o.port = u->port_number();
  else if (o.scheme == "https" || o.scheme == "wss") o.port = 443;
  else if (o.scheme == "http" || o.scheme == "ws") o.port = 80;
  return o;
}

}  // namespace

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> https_redirect_target(std::string_view from, std::string_view location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url next;
  // A relative location takes its scheme and host from the base, so the https check has to come
  // after this.
  if (!boost::urls::resolve(*base, *ref, next)) return std::nullopt;
  next.remove_fragment();
  if (lower(next.scheme()) != "https" || !next.has_authority() || next.encoded_host().empty()) return std::nullopt;
  return std::string(next.buffer());
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  // Two unparsable URLs do not match each other.
  return oa && ob && *oa == *ob;
}

}  // namespace corvelle::cloud
