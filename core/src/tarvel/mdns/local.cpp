/*
 * Compares the leading bytes of an address with fixed private and link-local ranges; the overload
 * for the generic address type only picks the v4 or v6 test.
 */
#include "tarvel/mdns/local.hpp"

namespace corvelle::tarvel::mdns {

bool is_local_network(boost::asio::ip::address_v4 const& ip, bool allow_loopback) {
  auto b = ip.to_bytes();
  if (b[0] == 10) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  return allow_loopback && b[0] == 127;
}

bool is_local_network(boost::asio::ip::address_v6 const& ip, bool allow_loopback) {
  auto b = ip.to_bytes();
  unsigned first = (unsigned{b[0]} << 8) | b[1];
  // The mask keeps the top seven bits: fd12 becomes fc00 and matches, while fe80 stays fe00 and
  // falls through.
  if ((first & 0xfe00) == 0xfc00) return true;
  if ((first & 0xffc0) == 0xfe80) return true;
  return allow_loopback && ip.is_loopback();
}

bool is_local_network(boost::asio::ip::address const& ip, bool allow_loopback) {
  return ip.is_v4() ? is_local_network(ip.to_v4(), allow_loopback) : is_local_network(ip.to_v6(), allow_loopback);
}

}  // namespace corvelle::tarvel::mdns
