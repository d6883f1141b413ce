#pragma once
// Which hosts a subnet sweep probes: the outgoing IPv4 address, its prefix from the adapter list, clamped so a
// sweep covers at most 1022 hosts, and every host of that subnet in ascending order on port 8843. A sweep
// happens only from a private or link-local address (or loopback while the loopback switch is on), so this
// computer never sweeps a public network.
#include "tarvel/address.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvelle::tarvel::discover {

// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string interface;
  Ipv4Bytes address;
  unsigned prefix;  // 0..32

  bool operator==(InterfaceAddress const&) const = default;
};

// The computer's IPv4 interface addresses in the system's order, or nothing when they cannot be listed.
std::optional<std::vector<InterfaceAddress>> list_interfaces();

// The local address of a UDP socket "connected" to 1.1.1.1:80. Connecting a UDP socket only picks a route
// and a source address; no datagram is sent. Nothing when there is no route or no socket.
std::optional<Ipv4Bytes> outgoing_ipv4();

// The prefix of the first interface address equal to own; 24 when there is none or no list.
unsigned find_prefix(Ipv4Bytes own, std::optional<std::vector<InterfaceAddress>> const& interfaces);

// Above 30 becomes 24, below 23 becomes 22; 23 to 30 stay.
unsigned clamp_prefix(unsigned prefix);

// Whether a sweep from this address may happen: 10/8, 172.16/12, 192.168/16, 169.254/16, or 127/8 while the
// loopback switch is on.
bool sweep_allowed(Ipv4Bytes own, bool loopback);

// Every host from network + 1 to broadcast - 1 of own's subnet (own included), ascending, on port 8843.
std::vector<TarvelAddress> subnet_hosts(Ipv4Bytes own, unsigned prefix);

struct SweepPlan {
  std::optional<Ipv4Bytes> own;  // the outgoing address, when there was one
  unsigned prefix = 0;           // the clamped prefix; 0 when nothing is swept
  std::vector<TarvelAddress> hosts;  // the first pass; empty means the sweep ends at once
};

// The plan from a given outgoing address and adapter list.
SweepPlan plan_sweep(std::optional<Ipv4Bytes> own, std::optional<std::vector<InterfaceAddress>> const& interfaces,
                     bool loopback);

// The plan for this computer, from outgoing_ipv4() and list_interfaces().
SweepPlan plan_sweep_here(bool loopback);

// How one sweep probe ended: a Tarvel answered; nothing answered at all (connection failed, timed out or
// broke); or something answered that is not a Tarvel.
enum class ProbeEnd { found, silent, other };

// Keeps the outcomes of the first pass and gives the second pass: the silent hosts in the order they fell
// silent, and none at all once anything was found. There is never a third pass.
class SweepPasses {
 public:
  void record(TarvelAddress const& host, ProbeEnd end);
  std::vector<TarvelAddress> second_pass() const;

 private:
  bool found_ = false;
  std::vector<TarvelAddress> silent_;
};

}  // namespace corvelle::tarvel::discover
