#include "log/address.hpp"

#include "log/redact.hpp"
#include "util/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>

namespace corvelle::log {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return util::utf8::repair(out);
}

bool kept_key(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kept{"limit", "sort", "channel", "active", "tarvel"};
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return std::find(kept.begin(), kept.end(), lower) != kept.end();
}

}  // namespace

std::optional<std::string> redact_query_pair(std::string_view& rest) {
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (kept_key(key)) return key + "=" + value;
    return key + "=<redacted>";
  }
  return std::nullopt;
}

std::string redact_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "<unreadable-address>";
  boost::urls::url u(*parsed);
  u.normalize();
  std::string out = std::string(u.scheme()) + "://" + std::string(u.encoded_host_address());
  auto default_port = u.scheme() == "http" || u.scheme() == "ws" ? 80 : 443;
  if (u.has_port() && !u.port().empty() && u.port_number() != default_port) out += ":" + std::string(u.port());
  std::string path(u.encoded_path());
  out += path.empty() ? "/" : path;
  if (u.has_query()) {
    std::string_view rest = u.encoded_query();
    std::string pairs;
    while (auto p = redact_query_pair(rest)) {
      if (!pairs.empty()) pairs += '&';
      pairs += *p;
    }
    if (!pairs.empty()) out += "?" + pairs;
  }
  return out;
}

}  // namespace corvelle::log
