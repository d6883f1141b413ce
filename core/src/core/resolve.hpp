#pragma once
// From a key (a fingerprint, the service's id of a Tarvel, or an address) to a Tarvel that answers now, a
// client for where it answers and a token it takes. A Tarvel can change its address: resolving always checks
// the stored address, and finds the Tarvel again by its fingerprint (a discovery run) when it moved.
// Also the two views of one Tarvel the application shows: a probed Tarvel (`DiscoveredTarvel`) and a known
// one with its state (`TarvelEntry`).
#include "shared/core.hpp"
#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/address.hpp"
#include "tarvel/api.hpp"
#include "tarvel/client.hpp"
#include "tarvel/known.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvelle::core {

template <class T>
using CoreResult = boost::system::result<T, CoreError>;

// A Tarvel ready for work: where it answered, a token it takes, and its record as just written.
struct ResolvedTarvel {
  tarvel::TarvelClient client;
  std::string token;
  tarvel::known::KnownTarvel record;
  tarvel::TarvelInfo info;  // what it said about itself in this resolution
};

// A Tarvel that answered a probe, as the application shows it.
struct DiscoveredTarvel {
  std::string address;  // display form of the probed address
  std::optional<std::string> fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  tarvel::DiscoverySource transport;
  bool paired = false;

  bool operator==(DiscoveredTarvel const&) const = default;
};

struct TarvelPresence {
  bool paired = false;
  bool reachable = false;
  std::optional<std::string> address;
  std::optional<std::int64_t> seen_at;  // "seenAt"

  bool operator==(TarvelPresence const&) const = default;
};

// One known Tarvel and its state, as the application shows it.
struct TarvelEntry {
  std::optional<std::string> tarvel_id;  // "tarvelId"
  std::string fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  TarvelPresence here;

  static TarvelEntry make(tarvel::known::KnownTarvel const& record, bool paired, bool reachable);

  bool operator==(TarvelEntry const&) const = default;
};

// The record's stored address, or nothing when it is absent or no longer parses.
std::optional<tarvel::TarvelAddress> stored_address(tarvel::known::KnownTarvel const& record);

// "{name} is not answering on this network." ("That Tarvel" without a name), with " Something else answers
// at its old address." when another Tarvel answered there.
CoreError unreachable_error(tarvel::known::KnownTarvel const& record, bool something_else);

// The Tarvel for a key: its record (a typed address of an unknown Tarvel is taken on when an earlier tool's
// token works there), where it answers now, and a usable token. tarvels.json then holds its current address.
runtime::Task<CoreResult<ResolvedTarvel>> resolve_tarvel(Core& core, std::string key);

// Where the known Tarvel answers now: its stored address when its own fingerprint answers there, else the
// last match of one discovery run. tarvel_unreachable when neither.
runtime::Task<CoreResult<tarvel::TarvelProbe>> relocate_tarvel(Core& core, tarvel::known::KnownTarvel record);

// A probed Tarvel with whether this computer is paired with it (a usable token that it accepts). Never fails.
runtime::Task<DiscoveredTarvel> probe_tarvel(Core& core, tarvel::TarvelProbe probe);

// The state of one known Tarvel. With check off nothing goes over the network (paired = a token is stored,
// reachable = no); with check on the Tarvel is found, its record refreshed and its token checked (only a 401
// counts against the pairing). Never fails.
runtime::Task<TarvelEntry> tarvel_entry(Core& core, tarvel::known::KnownTarvel record, bool check);

}  // namespace corvelle::core
