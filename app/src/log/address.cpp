#include "log/address.hpp"

#include "log/redact.hpp"
#include "url/url.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>

namespace corvelle::log {

namespace {

// Form data: "+" is a blank, then percent-decoding ("%2B" stays a "+").
std::string form_decode(std::string_view s) {
  std::string blanks(s);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return util::utf8::repair(util::percent_decode(blanks));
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
  // Read as the window and WebKit read addresses, so the host, the user info and the query are the ones a
  // browser would see: an IPv6 host in brackets is a host, and user info ends at the last "@".
  auto u = url::parse(address);
  if (!u || !u->has_host() || u->host().empty()) return "<unreadable-address>";
  std::string out(u->scheme());
  out += "://";
  out += u->host();
  if (auto port = u->port()) out += ":" + std::to_string(*port);
  out += u->path();
  if (auto query = u->query()) {
    std::string_view rest = *query;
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
