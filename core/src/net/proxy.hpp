#pragma once
// Proxies for outside connections: the rule that names, per connection, how to reach a URL (directly, through an
// HTTP proxy's CONNECT tunnel, or through a SOCKS5 proxy), and the pieces of the two handshakes as plain
// functions. Asking a resolver is proxy_lookup.hpp; the I/O that opens a tunnel lives in proxy_io.cpp; the
// system's rule (GIO's resolver) in system_proxy.hpp.
//
// Every failure text names the proxy by host and port only: never its user name or password, never the URL
// being reached.
#include "net/error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::net {

// For a URL (http or https; a WebSocket URL is asked as the http or https URL it upgrades from), the proxies to
// use, best first, as URLs: "direct://", "http://[user[:password]@]host[:port]", "socks5://…". An empty list
// means direct. Nothing when the settings could not be read. It may block (it runs on the blocking pool) and may
// be called from several threads at once.
using ProxyResolver = std::function<std::optional<std::vector<std::string>>(std::string const& url)>;

enum class ProxyKind { http, socks5 };

// A proxy to connect through. User name and password are percent-decoded.
struct Proxy {
  ProxyKind kind = ProxyKind::http;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  bool ip_literal = false;
  std::optional<std::string> user;
  std::optional<std::string> password;

  // "host:port", with an IPv6 host in brackets: how failure texts name the proxy.
  std::string display() const;
  // Tells connections made through different proxies (or as different users) apart in a connection pool.
  std::string pool_key() const;

  bool operator==(Proxy const&) const = default;
};

// How to reach a URL: nothing for directly, else the proxy.
using Route = std::optional<Proxy>;

// The route for a resolver's answer: the first entry this client can use ("direct://", "http://", "socks5://"
// and "socks5h://", both of which leave the name to the proxy). An empty answer is direct. When no entry can be
// used, a connect failure that names the first one's host, port and scheme.
Result<Route> choose_route(std::vector<std::string> const& answer);

// The URL the resolver is asked for: ws and wss are asked as http and https, as the web view asks for its
// WebSockets; any other URL as it is.
std::string proxy_lookup_url(std::string_view url);

// ---- HTTP CONNECT

// The CONNECT request for `host` (a name, an IPv4 literal or an IPv6 literal without brackets) and `port`, with
// Proxy-Authorization Basic when the proxy has a user, and User-Agent when given.
std::string connect_request(Proxy const& proxy, std::string_view host, std::uint16_t port, std::string_view user_agent);

// The status line of the proxy's answer to CONNECT: its code and reason phrase (reduced to printable ASCII, at
// most 80 characters). Nothing when `head` does not start with an HTTP status line.
struct ConnectReply {
  unsigned status = 0;
  std::string reason;
};
std::optional<ConnectReply> parse_connect_reply(std::string_view head);

// ---- SOCKS5 (RFC 1928, user name and password by RFC 1929)

inline constexpr unsigned char socks5_no_auth = 0x00;
inline constexpr unsigned char socks5_password_auth = 0x02;
inline constexpr unsigned char socks5_no_acceptable = 0xFF;

// The method offer: no authentication, and user name and password when the proxy has a user.
std::string socks5_greeting(Proxy const& proxy);
// The user name and password request; nothing when either is longer than 255 bytes.
std::optional<std::string> socks5_password_request(Proxy const& proxy);
// The CONNECT request: an IP literal as an address, a name as a name (the proxy resolves it); nothing when the
// name is longer than 255 bytes.
std::optional<std::string> socks5_connect_request(std::string_view host, std::uint16_t port, bool ip_literal);
// Given the first five bytes of the proxy's CONNECT reply, how many more bytes it has (the bound address and
// port); nothing when the address type is unknown.
std::optional<std::size_t> socks5_reply_rest(std::span<const unsigned char, 5> head);
// The meaning of a SOCKS5 reply code, as a lower-case phrase.
std::string socks5_reply_text(unsigned code);

// ---- failure texts (causes of connect failures)

std::string proxy_unreachable_text(Proxy const& proxy, std::string_view cause);
std::string proxy_refused_text(Proxy const& proxy, ConnectReply const& reply);
std::string proxy_socks_refused_text(Proxy const& proxy, unsigned code);
std::string proxy_broken_text(Proxy const& proxy);  // not an answer of its kind
std::string proxy_closed_text(Proxy const& proxy);  // closed before the tunnel was open
std::string proxy_wants_password_text(Proxy const& proxy);  // SOCKS5: a sign-in this client cannot give
std::string proxy_password_refused_text(Proxy const& proxy);
std::string proxy_credentials_too_long_text(Proxy const& proxy);
inline constexpr std::string_view proxy_settings_unreadable_text = "the system's proxy settings could not be read";

}  // namespace corvelle::net
