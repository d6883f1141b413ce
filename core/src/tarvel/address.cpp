/*
 * Turns text into a TarvelAddress and back again. TarvelAddress::parse() trims the text, takes off
 * an http scheme and whatever follows the host and port, then chooses by shape between bracketed
 * IPv6, bare IPv6, and an IPv4 address or name with an optional port. parse_local() runs parse()
 * and then is_local(), and turns either refusal into a CoreError. In the other direction
 * host_text() and display() write the stored bytes in one fixed spelling, and the hash is built on
 * that spelling.
 */
#include "tarvel/address.hpp"

#include "shared/core.hpp"
#include "util/utf8.hpp"

#include <boost/throw_exception.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace corvelle::tarvel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only and ignores the C locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Dotted decimal with four parts of 0-255 and no leading zeros, nothing else.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view s) {
  Ipv4Bytes out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    // At most three digits keeps v at 999 or less before the range check. "0" passes, while "01"
    // is refused for its leading zero.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  // Text left after the fourth part is refused: "1.2.3.4.5" still holds ".5" here.
  if (!s.empty()) return std::nullopt;
  return out;
}

// The RFC 4291 text forms (full, compressed, with a dotted IPv4 tail); no zone index.
std::optional<Ipv6Bytes> parse_ipv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  std::string z(s);  // inet_pton wants a terminated string
  Ipv6Bytes out{};
  if (::inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool is_label_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<HostName> parse_name(std::string_view s) {
  // One trailing dot is dropped. With two, "tarvel.local.." keeps one, which leaves an empty last
  // label and is refused below.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string name;
  name.reserve(s.size());
  for (char c : s) name.push_back(lower(c));
  // The one single-label name accepted, so it has to be tested before the rule of two labels.
  if (name == "localhost") return HostName{name};
  std::size_t labels = 0;
  // Both are views into name, so name must not be changed or moved from until the final check on
  // last is done.
  std::string_view rest = name, last;
  for (;;) {
    auto dot = rest.find('.');
    // When no dot is left, dot is npos and the label is all of the remaining text.
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return std::nullopt;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2 || last != "local") return std::nullopt;
  return HostName{std::move(name)};
}

boost::system::result<std::uint16_t, AddressError> parse_port(std::string_view s) {
  // Five digits at most keeps v at 99999 or less, so the sum cannot overflow. Leading zeros are
  // allowed within that length: "00080" is port 80.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), is_digit)) return AddressError::BadPort;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v < 1 || v > 65535) return AddressError::BadPort;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string_view message(AddressError e) {
  switch (e) {
    case AddressError::Empty: return "Enter the Tarvel's address.";
    case AddressError::NotHttp: return "A Tarvel's address is plain http \xE2\x80\x94 there is no https on it.";
    case AddressError::BadPort: return "That port is not a port.";
    case AddressError::BadHost:
      return "A Tarvel answers only to an IP address or a name ending .local, such as 192.168.0.189.";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "That is not a Tarvel's address.";
}

// Boost.System finds this by argument-dependent lookup and calls it when value() is asked of a
// result that holds an AddressError.
void throw_exception_from_error(AddressError const& e, boost::source_location const& loc) {
  boost::throw_exception(std::invalid_argument(std::string(message(e))), loc);
}

boost::system::result<TarvelAddress, AddressError> TarvelAddress::parse(std::string_view text) {
  // Pasted addresses often carry a no-break space.
  std::string_view s = util::utf8::trim(text);
  if (s.empty()) return AddressError::Empty;

  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    if (!iequals(s.substr(0, sep), "http")) return AddressError::NotHttp;
    s.remove_prefix(sep + 3);
  }

  std::string_view authority = s.substr(0, s.find_first_of("/?#"));
  // An "@" would mean user information before the host, which an address here may not carry.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return AddressError::BadHost;

  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return AddressError::BadHost;
    // In "[fe80::1]:80" close is 8, so the seven characters after the bracket, "fe80::1", are
    // parsed and ":80" is left for the port.
    auto ip = parse_ipv6(authority.substr(1, close - 1));
    if (!ip) return AddressError::BadHost;
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) return TarvelAddress(*ip, default_port);
    if (after.front() != ':') return AddressError::BadHost;
    auto port = parse_port(after.substr(1));
    if (!port) return port.error();
    return TarvelAddress(*ip, *port);
  }

  // Two colons cannot be host:port, so the whole text is read as IPv6 with the default port. In
  // "fe80::1:80" the 80 is therefore the last group, not a port; a port needs the brackets.
  if (std::count(authority.begin(), authority.end(), ':') >= 2) {
    auto ip = parse_ipv6(authority);
    if (!ip) return AddressError::BadHost;
    return TarvelAddress(*ip, default_port);
  }

  auto colon = authority.find(':');
  std::string_view host_text = authority.substr(0, colon);
  Host host;
  if (auto v4 = parse_ipv4(host_text)) {
    host = *v4;
  } else if (auto name = parse_name(host_text)) {
    host = std::move(*name);
  } else {
    return AddressError::BadHost;
  }
  // The host has been accepted by now, so a text with both a bad host and a bad port reports
  // BadHost.
  std::uint16_t port = default_port;
  if (colon != std::string_view::npos) {
    auto p = parse_port(authority.substr(colon + 1));
    if (!p) return p.error();
    port = *p;
  }
  return TarvelAddress(std::move(host), port);
}

boost::system::result<TarvelAddress, core::CoreError> TarvelAddress::parse_local(std::string_view text,
                                                                                 bool loopback) {
  auto a = parse(text);
  if (!a) return core::CoreError::make(core::codes::invalid_args, std::string(message(a.error())));
  if (!a->is_local(loopback)) return core::CoreError::make(core::codes::invalid_args, std::string(not_local_message));
  return std::move(*a);
}

boost::system::result<TarvelAddress, core::CoreError> TarvelAddress::parse_local(core::Core const& core,
                                                                                 std::string_view text) {
  return parse_local(text, core.switches.loopback);
}

bool TarvelAddress::is_local(bool loopback) const {
  if (auto const* v4 = std::get_if<Ipv4Bytes>(&host_)) {
    auto const& b = *v4;
    if (b[0] == 10) return true;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    return loopback && b[0] == 127;
  }
  if (auto const* v6 = std::get_if<Ipv6Bytes>(&host_)) {
    auto const& b = *v6;
    // The first 16 bits hold both prefixes. The mask 0xfe00 keeps seven bits, so fc and fd both
    // match fc00::/7; 0xffc0 keeps ten, so fe80 to febf match fe80::/10.
    unsigned first = (unsigned{b[0]} << 8) | b[1];
    if ((first & 0xfe00) == 0xfc00) return true;
    if ((first & 0xffc0) == 0xfe80) return true;
    static constexpr Ipv6Bytes one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return loopback && b == one;
  }
  auto const& name = std::get<HostName>(host_).text;
  // The comparison relies on the lower case that parse_name() produces; a HostName built directly
  // has to follow the same rule.
  if (name.size() >= 6 && name.ends_with(".local")) return true;
  return loopback && name == "localhost";
}

std::string ipv4_text(Ipv4Bytes const& a) {
  return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
         std::to_string(a[3]);
}

std::string ipv6_text(Ipv6Bytes const& a) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];

  // IPv4-mapped addresses keep their dotted tail (RFC 5952, section 5).
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
    return "::ffff:" + ipv4_text({a[12], a[13], a[14], a[15]});

  // The longest run of two or more zero groups is written "::"; the first one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly longer, so an equal later run does not replace the first: 2001:db8:0:0:1:0:0:1
    // keeps the run at group 2 and becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written "0". With best at -1 the output loop never meets it.
  if (best_len < 2) best = -1;

  static constexpr char digits[] = "0123456789abcdef";
  auto hex = [](unsigned v) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is always written: 0x0db8 gives "db8" and 0
      // gives "0".
      if (d || started || shift == 0) {
        s.push_back(digits[d]);
        started = true;
      }
    }
    return s;
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i adds the last step, so the next pass starts at the first group after
      // the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is added: "fe80", "::" and "1" join to "fe80::1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += hex(g[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string TarvelAddress::host_text() const {
  if (auto const* v4 = std::get_if<Ipv4Bytes>(&host_)) return ipv4_text(*v4);
  // The brackets keep the address's colons apart from the one before the port, so parse() can read
  // display() back.
  if (auto const* v6 = std::get_if<Ipv6Bytes>(&host_)) return '[' + ipv6_text(*v6) + ']';
  return std::get<HostName>(host_).text;
}

// The port is written even when it is the default, so "tarvel.local" and "tarvel.local:8843" end
// in the same text.
std::string TarvelAddress::display() const { return host_text() + ':' + std::to_string(port_); }

}  // namespace corvelle::tarvel

std::size_t std::hash<corvelle::tarvel::TarvelAddress>::operator()(
    corvelle::tarvel::TarvelAddress const& a) const noexcept {
  // The display form is unique per address (kind, value and port), so it hashes equality exactly.
  std::size_t h = std::hash<std::string>{}(a.display());
  // Equal addresses hold the same kind of host, so mixing in the variant index keeps their hashes
  // equal.
  return h ^ (a.host().index() * 0x9e3779b97f4a7c15ULL);
}
