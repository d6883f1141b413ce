#pragma once
// Which addresses count as "on the local network". Addresses learnt from multicast DNS come from whoever
// answers on the link, so they are checked against this rule before anything connects to them.
#include <boost/asio/ip/address.hpp>

namespace corvelle::tarvel::mdns {

// IPv4: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, and 127.0.0.0/8 only with allow_loopback.
// IPv6: fc00::/7 and fe80::/10, and ::1 only with allow_loopback. Everything else (public, multicast,
// unspecified, IPv4-mapped) is not local.
bool is_local_network(boost::asio::ip::address_v4 const& ip, bool allow_loopback);
bool is_local_network(boost::asio::ip::address_v6 const& ip, bool allow_loopback);
bool is_local_network(boost::asio::ip::address const& ip, bool allow_loopback);

}  // namespace corvelle::tarvel::mdns
