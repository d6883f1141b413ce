#pragma once
// One discovery run: the Tarvels that answer on the local network right now. Up to three sources run at
// once - the remembered addresses, a sweep of the local IPv4 subnet and (when switched on) multicast DNS -
// and every address that answers `tarvel/info` as a Tarvel is handed to the run's sink once, as soon as its
// probe succeeds.
//
// Safety: the sweep runs only from a private or link-local outgoing IPv4 address (loopback only with the
// loopback switch), and an address learnt from multicast DNS is probed only when it lies on the local
// network; a service known only by a host name is probed at the address that name resolves to, and only
// when that address is local.
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/address.hpp"
#include "tarvel/api.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvelle::tarvel::discover {

inline constexpr char const* service_type = "_tarvelconnect._tcp.local.";

// In-flight limits and the sweep's own probe time-out.
inline constexpr std::size_t listed_in_flight = 16;
inline constexpr std::size_t sweep_in_flight = 256;
inline constexpr std::chrono::milliseconds sweep_probe_timeout{1500};

using ProbeResult = boost::system::result<TarvelProbe, ProbeError>;

// A sweep probe that got no answer at all: the connection failed, timed out or broke. A refusal or an answer
// that is not a Tarvel's is an answer.
bool is_silent(ProbeError const& e);

// Resolves a multicast DNS host name to its addresses (the system resolver by default). Blocking.
using NameResolver = std::function<std::vector<boost::asio::ip::address>(std::string const& name)>;

// What one run does.
struct DiscoveryOptions {
  std::vector<TarvelAddress> addresses;            // remembered addresses, probed in this order
  std::chrono::milliseconds mdns_window{4000};     // how long multicast DNS browsing lasts
  std::chrono::milliseconds probe_timeout{4000};   // listed addresses and multicast DNS finds
  bool mdns = false;
  bool sweep = false;
  // Whether loopback addresses count as local (the Core's loopback switch): a sweep from 127/8 and
  // multicast DNS answers on loopback are allowed only then.
  bool loopback = false;
  // How a service known only by its host name is resolved; empty uses the system resolver.
  NameResolver resolve_name;

  // The two durations are always 4 s; multicast DNS is on only when the switch is set to yes.
  static DiscoveryOptions make(std::vector<TarvelAddress> addresses, bool sweep, std::optional<bool> mdns,
                               bool loopback = false);
};

// The result of one run.
struct DiscoveryOutcome {
  std::vector<DiscoverySource> tried;  // mdns, sweep, remembered - those that were on, in that order
  std::size_t found = 0;               // distinct addresses reported to the sink

  bool operator==(DiscoveryOutcome const&) const = default;
};

// Receives each successful probe; shared by the run's sources, called at most once per address per run.
using DiscoverySink = std::function<void(TarvelProbe)>;

// The addresses already reported in this run.
class SeenSet {
 public:
  // True when the address was not in the set yet.
  bool insert(TarvelAddress const& address);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<TarvelAddress> seen_;
};

// The `tried` list of a run with these options.
std::vector<DiscoverySource> tried_sources(DiscoveryOptions const& options);

// Runs the three sources together until each has ended; each successful probe of a new address goes to the
// sink. Every probe uses the given client.
runtime::Task<void> run_sources(DiscoveryOptions options, net::HttpClient client, std::shared_ptr<SeenSet> seen,
                                DiscoverySink sink);

// One whole run.
runtime::Task<DiscoveryOutcome> run(net::HttpClient client, DiscoveryOptions options, DiscoverySink sink);

// The probe of the Tarvel being looked for, shared with its sink.
struct ProbeSlot {
  std::mutex mu;
  std::optional<TarvelProbe> probe;

  std::optional<TarvelProbe> take();
};

// A sink that keeps the probe whose fingerprint is the wanted one; a later match replaces an earlier one.
DiscoverySink match_fingerprint(std::string wanted, std::shared_ptr<ProbeSlot> slot);

// Which address of a multicast DNS service is probed: the lowest local IPv4 address; else the host name
// (without its trailing dot) resolved, the lowest local IPv4 of the answer, else its lowest local IPv6;
// nothing when none of them is local or the name is no Tarvel name (".local" or "localhost").
std::optional<TarvelAddress> mdns_target(std::vector<boost::asio::ip::address_v4> const& ipv4,
                                         std::string const& host, std::uint16_t port, bool loopback,
                                         NameResolver const& resolve);

}  // namespace corvelle::tarvel::discover
