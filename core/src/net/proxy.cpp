/*
 * Turns a resolver's answer into a route and builds or parses the bytes of the HTTP CONNECT and
 * SOCKS5 handshakes, without doing any I/O. choose_route tries the entries through read_proxy, and
 * the Proxy it yields then feeds the request builders, the pool key and the failure texts. No
 * state is kept between calls, so the caller must send and read the messages in protocol order.
 * The texts name a proxy through display(), which keeps the user name and password out of them.
 */
#include "net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <sodium.h>

#include <cctype>

namespace corvelle::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host must come without brackets, as they are added here: "::1" with port 1080 and ipv6 set
// gives "[::1]:1080". Without them the port could not be told from the address.
std::string host_and_port(std::string_view host, std::uint16_t port, bool ipv6) {
  std::string out;
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

// A host name as DNS knows them (or an address): the name goes into failure texts, so nothing else is taken.
bool plain_host(std::string_view host) {
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != ':') return false;
  return true;
}

// A colon is enough to decide, since neither a DNS name nor an IPv4 address can contain one.
bool is_ipv6(std::string_view host) { return host.find(':') != std::string_view::npos; }

Error connect_error(std::string cause) { return Error{ErrorKind::connect, std::move(cause)}; }

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: three input bytes need 5 here, and the resize
  // below leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Network byte order, high byte first: port 1080 (0x0438) becomes 04 38.
void put_port(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

// A proxy URL as a resolver gives it; nothing for "direct://"; a failure for anything unusable.
Result<Route> read_proxy(std::string_view text) {
  // A scheme is required. "proxy.example:8080" parses with "proxy.example" as the scheme and no
  // host, so the host check below refuses it.
  auto u = boost::urls::parse_uri(text);
  if (!u) return connect_error("the system's proxy setting is not an address that can be used");
  std::string scheme = lower(u->scheme());
  if (scheme == "direct") return Route{};
  Proxy p;
  p.host = u->host_address();
  auto ht = u->host_type();
  p.ip_literal = ht == boost::urls::host_type::ipv4 || ht == boost::urls::host_type::ipv6;
  if (p.host.empty() || (ht != boost::urls::host_type::name && !p.ip_literal) || !plain_host(p.host))
    return connect_error("the system's proxy setting is not an address that can be used");
  if (u->has_port() && (u->port().empty() || u->port_number() == 0))
    return connect_error("the system's proxy setting is not an address that can be used");
  if (scheme == "http") {
    p.kind = ProxyKind::http;
    p.port = u->has_port() ? u->port_number() : 80;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.kind = ProxyKind::socks5;
    p.port = u->has_port() ? u->port_number() : 1080;
  } else {
    // Zero can only mean that no port was given, as an explicit 0 was refused above; the text then
    // names the host alone.
    std::uint16_t port = u->has_port() ? u->port_number() : 0;
    std::string where = port ? host_and_port(p.host, port, ht == boost::urls::host_type::ipv6) : p.host;
    // The scheme is named only when it is a plain word: the text goes into logs.
    bool plain = !scheme.empty() && scheme.size() <= 16;
    for (char c : scheme) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-');
    return connect_error("the proxy " + where + " uses " + (plain ? scheme : std::string("a kind of proxy")) +
                         ", which this program cannot use");
  }
  // A user name that is present but empty still sets `user`, and the handshakes test only whether
  // it is set.
  if (u->has_userinfo()) {
    p.user = std::string(u->user());
    if (u->has_password()) p.password = std::string(u->password());
  }
  return Route{std::move(p)};
}

}  // namespace

std::string Proxy::display() const { return host_and_port(host, port, ip_literal && is_ipv6(host)); }

std::string Proxy::pool_key() const {
  // The kind comes first so that an HTTP and a SOCKS5 proxy on the same host and port get
  // different keys. With a user the key reads like "http-proxy p:3128 as ann"; the password stays
  // out of it.
  std::string key = kind == ProxyKind::http ? "http-proxy " : "socks5-proxy ";
  key += display();
  if (user) {
    key += " as ";
    key += *user;
  }
  return key;
}

Result<Route> choose_route(std::vector<std::string> const& answer) {
  if (answer.empty()) return Route{};
  std::optional<Error> first_failure;
  for (auto const& entry : answer) {
    auto r = read_proxy(entry);
    if (r) return r;
    if (!first_failure) first_failure = r.error();
  }
  // Always set here: the list is not empty, and each entry that did not return left a failure
  // behind.
  return *first_failure;
}

std::string proxy_lookup_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string scheme = lower(url.substr(0, colon));
  if (scheme == "ws") return "http" + std::string(url.substr(colon));
  if (scheme == "wss") return "https" + std::string(url.substr(colon));
  return std::string(url);
}

std::string connect_request(Proxy const& proxy, std::string_view host, std::uint16_t port,
                            std::string_view user_agent) {
  std::string authority = host_and_port(host, port, is_ipv6(host));
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.user) {
    // A missing password is sent as an empty one, giving "user:".
    std::string pair = *proxy.user + ":" + proxy.password.value_or("");
    out += "Proxy-Authorization: Basic " + base64(pair) + "\r\n";
    // Clears the plain pair in a way the compiler may not drop. The returned request still carries
    // it in base64, which http_connect wipes after sending.
    sodium_memzero(pair.data(), pair.size());
  }
  if (!user_agent.empty()) {
    out += "User-Agent: ";
    out += user_agent;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::optional<ConnectReply> parse_connect_reply(std::string_view head) {
  auto eol = head.find("\r\n");
  // Without a line end, `eol` is npos and the whole text is taken as the status line.
  std::string_view line = head.substr(0, eol);
  // Twelve characters is the shortest form, "HTTP/1.1 200": the minor version at index 7, a space
  // at 8, the code at 9 to 11. The size test comes first so that the indexing stays in range.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(line[7])) ||
      line[8] != ' ')
    return std::nullopt;
  ConnectReply r;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    r.status = r.status * 10 + static_cast<unsigned>(line[i] - '0');
  }
  // Refuses a longer number such as "2000". The space may be missing when there is no reason
  // phrase.
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (line.size() > 13) {
    // The proxy's own words go into logs and onto the page: printable ASCII only.
    for (char c : line.substr(13)) {
      // The limit counts bytes, and each byte of a UTF-8 character becomes its own '?'. Trailing
      // spaces are cut after this, so the result can be shorter.
      if (r.reason.size() >= 80) break;
      r.reason += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    while (!r.reason.empty() && r.reason.back() == ' ') r.reason.pop_back();
  }
  return r;
}

// Gives 05 02 00 02 with a user and 05 01 00 without: version, number of methods, methods. The
// server may then pick only from what was offered.
std::string socks5_greeting(Proxy const& proxy) {
  std::string out{"\x05"};
  if (proxy.user) {
    out += '\x02';
    out += static_cast<char>(socks5_no_auth);
    out += static_cast<char>(socks5_password_auth);
  } else {
    out += '\x01';
    out += static_cast<char>(socks5_no_auth);
  }
  return out;
}

std::optional<std::string> socks5_password_request(Proxy const& proxy) {
  std::string const user = proxy.user.value_or("");
  std::string const password = proxy.password.value_or("");
  // Each length travels in a single byte, so this must precede the casts below: 256 would wrap to
  // 0. User "ann" with password "pw" gives 01 03 "ann" 02 "pw".
  if (user.size() > 255 || password.size() > 255) return std::nullopt;
  std::string out{"\x01"};
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

std::optional<std::string> socks5_connect_request(std::string_view host, std::uint16_t port, bool ip_literal) {
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  std::string out("\x05\x01\x00", 3);
  if (ip_literal) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    if (addr.is_v4()) {
      out += '\x01';
      for (auto b : addr.to_v4().to_bytes()) out += static_cast<char>(b);
    } else {
      out += '\x04';
      for (auto b : addr.to_v6().to_bytes()) out += static_cast<char>(b);
    }
  } else {
    // The name follows a one-byte length: "example.com" with port 443 is sent as 03 0B, the 11
    // characters, then 01 BB.
    if (host.empty() || host.size() > 255) return std::nullopt;
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  put_port(out, port);
  return out;
}

// The fifth byte is already the first one of the address, hence the minus 1: 5 more bytes for
// IPv4, 17 for IPv6. For a name that byte is the length, so the whole name and the port are still
// to come, at most 257 bytes.
std::optional<std::size_t> socks5_reply_rest(std::span<const unsigned char, 5> head) {
  switch (head[3]) {
    case 0x01: return 4 + 2 - 1;
    case 0x04: return 16 + 2 - 1;
    case 0x03: return std::size_t{head[4]} + 2;
    default: return std::nullopt;
  }
}

std::string socks5_reply_text(unsigned code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    // proxy_socks_refused_text prints the number too, so an unlisted code can still be identified.
    default: return "unknown reply";
  }
}

std::string proxy_unreachable_text(Proxy const& proxy, std::string_view cause) {
  return "the proxy " + proxy.display() + " could not be reached (" + std::string(cause) + ")";
}

std::string proxy_refused_text(Proxy const& proxy, ConnectReply const& reply) {
  std::string out = "the proxy " + proxy.display() + " refused the connection (HTTP " + std::to_string(reply.status);
  // Reads "(HTTP 407 Proxy Authentication Required)", or just "(HTTP 407)" when the proxy gave no
  // reason.
  if (!reply.reason.empty()) out += " " + reply.reason;
  return out + ")";
}

std::string proxy_socks_refused_text(Proxy const& proxy, unsigned code) {
  return "the proxy " + proxy.display() + " refused the connection (SOCKS5 reply " + std::to_string(code) + ": " +
         socks5_reply_text(code) + ")";
}

std::string proxy_broken_text(Proxy const& proxy) {
  return "the proxy " + proxy.display() + " did not answer as " +
         (proxy.kind == ProxyKind::http ? "an HTTP proxy" : "a SOCKS5 proxy");
}

std::string proxy_closed_text(Proxy const& proxy) {
  return "the proxy " + proxy.display() + " closed the connection before the tunnel was open";
}

std::string proxy_wants_password_text(Proxy const& proxy) {
  // Covers a server that accepts none of the offered methods, and one that picks a password when
  // the proxy has no user.
  return "the proxy " + proxy.display() + " asks for a sign-in this program cannot give";
}

std::string proxy_password_refused_text(Proxy const& proxy) {
  return "the proxy " + proxy.display() + " refused the user name and password";
}

std::string proxy_credentials_too_long_text(Proxy const& proxy) {
  return "the proxy " + proxy.display() + " was given a user name or password longer than SOCKS5 allows";
}

}  // namespace corvelle::net
