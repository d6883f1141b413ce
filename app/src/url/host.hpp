#pragma once
// The host part of a URL by the web's rules: IPv6 in brackets, IPv4 in any of its number forms, a domain
// (lower-cased), or an opaque host for schemes without special rules.
#include "url/url.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvelle::url {

enum class HostError : std::uint8_t { Invalid, Unsupported };

struct ParsedHost {
  HostKind kind;
  std::string text;  // the serialised host
};

// `text` as it stood between "//" (after any user info) and the port or path. `opaque` for schemes that are not
// special. Domains that are not ASCII once percent-decoded, and labels beginning with "xn--", are Unsupported.
boost::system::result<ParsedHost, HostError> parse_host(std::string_view text, bool opaque);

// The IPv6 address inside the brackets, as 8 pieces; none when the text is not one.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(std::array<std::uint16_t, 8> const& a);

}  // namespace corvelle::url
