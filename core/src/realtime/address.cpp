/*
 * Turns the configured address, key and version into the one URL the connection opens, or into
 * nothing. The address is parsed only to be checked: the result is built from the trimmed text
 * itself, so a path in it stays in front of "/app/". The key is refused whole when one character
 * is wrong, while the version is filtered, so neither can bring a "/", "?" or "&" into the URL.
 */
#include "realtime/address.hpp"

#include "util/utf8.hpp"

#include <boost/url/parse.hpp>

#include <cctype>

namespace corvelle::realtime {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool loopback_host(boost::urls::url_view const& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return lower(u.host_address()) == "localhost";
    default: return false;
  }
}

bool key_ok(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

std::optional<std::string> connect_url(cloud::RealtimeConfig const& config, std::string_view version) {
  std::string_view w = util::utf8::trim(config.ws_url);
  while (!w.empty() && w.back() == '/') w.remove_suffix(1);

  // The absolute-URI grammar has no fragment: an address with one fails to parse and is refused with the rest.
  auto u = boost::urls::parse_absolute_uri(w);
  if (!u) return std::nullopt;
  std::string scheme = lower(u->scheme());
  if (!u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  if (scheme == "ws") {
    if (!loopback_host(*u)) return std::nullopt;
  } else if (scheme != "wss") {
    return std::nullopt;
  }
  if (u->has_userinfo() || u->has_query()) return std::nullopt;
  if (u->host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
  if (u->has_port()) {
    auto port = u->port();
    // The length is tested before the conversion, so stoul sees at most five digits. 65535 passes,
    // 65536 does not, and "host:" with nothing after the colon is refused.
    if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  if (!key_ok(config.key)) return std::nullopt;

  std::string v;
  for (char c : version)
    if (is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_') v += c;

  std::string out(w);
  out += "/app/";
  out += config.key;
  out += "?protocol=7&client=corvelle-desktop&version=";
  out += v;
  out += "&flash=false";
  return out;
}

}  // namespace corvelle::realtime
