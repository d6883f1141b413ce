#pragma once
// The one normal form of a Tarvel's address: an IPv4 or IPv6 address or a multicast DNS name, and a port.
// Everything that holds an address (typed text, tarvels.json, discovery) goes through parse(); display()
// is the one text form that is stored, put into URLs and quoted in messages.
#include "error/error.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvelle::core {
struct Core;
}

namespace corvelle::tarvel {

inline constexpr std::uint16_t default_port = 8843;

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// A host name: ASCII lower case, no trailing dot; "localhost" or two or more labels ending in "local".
struct HostName {
  std::string text;
  bool operator==(HostName const&) const = default;
};

using Host = std::variant<Ipv4Bytes, Ipv6Bytes, HostName>;

// Why a text is not a Tarvel's address, in the order the checks meet them.
enum class AddressError { Empty, NotHttp, BadPort, BadHost };

// The sentence shown to the user for each refusal.
std::string_view message(AddressError e);

[[noreturn]] void throw_exception_from_error(AddressError const& e, boost::source_location const& loc);

class TarvelAddress {
 public:
  TarvelAddress(Host host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  // Any text that should hold an address: "192.168.0.189", "http://tarvel.local:9000/x", "[fe80::1]:80" ...
  static boost::system::result<TarvelAddress, AddressError> parse(std::string_view text);

  // parse() followed by the own-network check, for addresses the user typed. Loopback addresses
  // (127/8, ::1, localhost) count as local only while the loopback switch is on.
  // Refusals are invalid_args with the refusal's sentence.
  static boost::system::result<TarvelAddress, core::CoreError> parse_local(std::string_view text, bool loopback);
  // The same with the Core's loopback switch.
  static boost::system::result<TarvelAddress, core::CoreError> parse_local(core::Core const& core,
                                                                          std::string_view text);

  Host const& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // The host as it appears in the display form and in URLs: dotted IPv4, [canonical IPv6], or the name.
  std::string host_text() const;

  // "host:port", e.g. 192.168.0.189:8843, tarvel.local:8843, [fe80::1]:9000.
  std::string display() const;

  // Whether the host lies on a local network (private, link-local, unique-local or a .local name),
  // or, with loopback on, is a loopback address or localhost.
  bool is_local(bool loopback) const;

  bool operator==(TarvelAddress const&) const = default;

 private:
  Host host_;
  std::uint16_t port_;
};

// The refusal of a typed address that is not on the user's own network.
inline constexpr std::string_view not_local_message =
    "A Tarvel is on your own network: enter an address like 192.168.0.189, or a name ending .local.";

// RFC 5952 text of an IPv6 address (lower case, longest zero run compressed, IPv4-mapped in mixed form).
std::string ipv6_text(Ipv6Bytes const& a);
std::string ipv4_text(Ipv4Bytes const& a);

}  // namespace corvelle::tarvel

template <>
struct std::hash<corvelle::tarvel::TarvelAddress> {
  std::size_t operator()(corvelle::tarvel::TarvelAddress const& a) const noexcept;
};
