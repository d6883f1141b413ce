/*
 * Works out which hosts of the local IPv4 subnet to probe and which of them get a second try. The
 * outgoing address is checked first, then its prefix is looked up and clamped, and the subnet is
 * expanded into a host list. An outcome that forbids or prevents a sweep is a plan with an empty
 * host list, not an error. Addresses travel as four bytes in network order and become integers
 * only for the mask arithmetic.
 */
#include "tarvel/sweep_plan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvelle::tarvel::discover {

namespace {

std::uint32_t to_u32(Ipv4Bytes const& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

Ipv4Bytes from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Ipv4Bytes from_in_addr(in_addr const& a) {
  Ipv4Bytes out{};
  static_assert(sizeof(a.s_addr) == 4);
  std::memcpy(out.data(), &a.s_addr, 4);  // network order is byte order
  return out;
}

// The prefix length of a contiguous netmask; a mask with holes counts its leading ones.
unsigned mask_prefix(std::uint32_t mask) { return static_cast<unsigned>(std::countl_one(mask)); }

}  // namespace

std::optional<std::vector<InterfaceAddress>> list_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.interface = i->ifa_name ? i->ifa_name : "";
    a.address = from_in_addr(reinterpret_cast<sockaddr_in const*>(i->ifa_addr)->sin_addr);
    // Without an IPv4 netmask the address stands alone as a /32, which clamp_prefix later turns
    // into 24.
    a.prefix = 32;
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
      a.prefix = mask_prefix(to_u32(from_in_addr(reinterpret_cast<sockaddr_in const*>(i->ifa_netmask)->sin_addr)));
    out.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return out;
}

std::optional<Ipv4Bytes> outgoing_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Ipv4Bytes> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  peer.sin_addr.s_addr = htonl((1u << 24) | (1u << 16) | (1u << 8) | 1u);  // 1.1.1.1
  // Port 0 lets the system choose a free port. If a step fails, result stays empty and control
  // still reaches the close below.
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr const*>(&peer), sizeof peer) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Only after connect does the socket's own address change from the wildcard to the source
    // address of the chosen route.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET)
      result = from_in_addr(reinterpret_cast<sockaddr_in const*>(&local)->sin_addr);
  }
  ::close(fd);
  return result;
}

unsigned find_prefix(Ipv4Bytes own, std::optional<std::vector<InterfaceAddress>> const& interfaces) {
  if (interfaces) {
    for (auto const& i : *interfaces)
      if (i.address == own) return i.prefix;
  }
  return 24;
}

unsigned clamp_prefix(unsigned prefix) {
  if (prefix > 30) return 24;
  if (prefix < 23) return 22;
  return prefix;
}

bool sweep_allowed(Ipv4Bytes own, bool loopback) {
  if (own[0] == 10) return true;
  if (own[0] == 172 && own[1] >= 16 && own[1] <= 31) return true;
  if (own[0] == 192 && own[1] == 168) return true;
  if (own[0] == 169 && own[1] == 254) return true;
  return loopback && own[0] == 127;
}

std::vector<TarvelAddress> subnet_hosts(Ipv4Bytes own, unsigned prefix) {
  if (prefix > 30) return {};  // a /31 or /32 has no host between network and broadcast
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  std::uint32_t network = to_u32(own) & mask;
  std::uint32_t broadcast = to_u32(own) | ~mask;
  std::vector<TarvelAddress> hosts;
  // With prefix 24 the difference is 255, so 254 hosts are reserved. The prefix is at most 30
  // here, so the subtraction cannot wrap.
  hosts.reserve(broadcast - network - 1);
  for (std::uint32_t h = network + 1; h < broadcast; ++h) hosts.emplace_back(from_u32(h), default_port);
  return hosts;
}

SweepPlan plan_sweep(std::optional<Ipv4Bytes> own, std::optional<std::vector<InterfaceAddress>> const& interfaces,
                     bool loopback) {
  SweepPlan plan;
  plan.own = own;
  // The plan keeps the outgoing address even when sweeping from it is not allowed; prefix and
  // hosts then keep their empty defaults.
  if (!own || !sweep_allowed(*own, loopback)) return plan;
  plan.prefix = clamp_prefix(find_prefix(*own, interfaces));
  plan.hosts = subnet_hosts(*own, plan.prefix);
  return plan;
}

SweepPlan plan_sweep_here(bool loopback) {
  auto own = outgoing_ipv4();
  if (!own) return {};
  return plan_sweep(own, list_interfaces(), loopback);
}

void SweepPasses::record(TarvelAddress const& host, ProbeEnd end) {
  // A host that ended as other changes nothing here: it did answer, so asking it again is
  // pointless.
  if (end == ProbeEnd::found) found_ = true;
  if (end == ProbeEnd::silent) silent_.push_back(host);
}

std::vector<TarvelAddress> SweepPasses::second_pass() const {
  if (found_) return {};
  return silent_;
}

}  // namespace corvelle::tarvel::discover
