/*
 * Finds where a Tarvel answers at this moment and which token goes with it. Resolving runs in a
 * fixed order: record, current address, updated record, token; each step uses what the one before
 * it found, and the first failure ends the run. Relocation is the shared core, used both for
 * resolving and for the checked state of a known Tarvel. The two view functions turn failures into
 * flags instead of returning errors.
 */
#include "core/resolve.hpp"

#include "core/tarvels_discover.hpp"
#include "tarvel/discover.hpp"
#include "tarvel/tokens.hpp"

namespace corvelle::core {

namespace known = tarvel::known;
namespace discover = tarvel::discover;
using tarvel::DiscoverySource;
using tarvel::TarvelAddress;
using tarvel::TarvelClient;
using tarvel::TarvelProbe;

namespace {

CoreError unknown_tarvel() { return CoreError::make(codes::tarvel_unknown, "This computer does not know that Tarvel."); }
CoreError not_paired() { return CoreError::make(codes::not_paired, "Pair this Tarvel first."); }

store::SecretStoreHandle secrets(Core const& core) { return core.secrets; }

runtime::Task<CoreResult<std::optional<std::string>>> usable_token(Core& core, std::string fingerprint,
                                                                   TarvelAddress address) {
  auto client = TarvelClient::for_address(core, std::move(address));
  co_return co_await usable_tarvel_token(core, secrets(core), std::move(fingerprint), std::move(client));
}

}  // namespace

TarvelEntry TarvelEntry::make(known::KnownTarvel const& record, bool paired, bool reachable) {
  return TarvelEntry{record.tarvel_id, record.fingerprint, record.name, record.model, record.os,
                     TarvelPresence{paired, reachable, record.address, record.seen_at}};
}

// An address that no longer parses is treated like a missing one, so relocation goes straight to
// discovery.
std::optional<TarvelAddress> stored_address(known::KnownTarvel const& record) {
  if (!record.address) return std::nullopt;
  auto a = TarvelAddress::parse(*record.address);
  if (!a) return std::nullopt;
  return std::move(*a);
}

CoreError unreachable_error(known::KnownTarvel const& record, bool something_else) {
  std::string message = record.name ? *record.name : std::string("That Tarvel");
  message += " is not answering on this network.";
  if (something_else) message += " Something else answers at its old address.";
  return CoreError::make(codes::tarvel_unreachable, std::move(message));
}

// Tries the cheap way first, one probe of the stored address, and starts a discovery run if that
// gives no match. The fingerprint decides in both cases, since another device may have taken over
// the old address.
runtime::Task<CoreResult<TarvelProbe>> relocate_tarvel(Core& core, known::KnownTarvel record) {
  bool something_else = false;
  if (auto address = stored_address(record)) {
    auto probe = co_await tarvel::api::probe(*address, core.timings.probe_timeout, core.lan_client,
                                             DiscoverySource::remembered);
    if (probe) {
      auto fp = probe->fingerprint();
      if (fp && *fp == record.fingerprint) co_return std::move(*probe);
      // Reached when something answered with another fingerprint or with none; it changes only the
      // text of the final error.
      something_else = true;
    }
  }

  auto addresses = co_await remembered_addresses(core);
  auto options = discovery_options(core, std::move(addresses));
  // The slot is shared by the sink and this coroutine: the sink puts a matching probe in it during
  // the run and take() collects it afterwards. The result of the run itself is dropped, so an
  // empty slot is what counts as not found.
  auto slot = std::make_shared<discover::ProbeSlot>();
  auto sink = discover::match_fingerprint(record.fingerprint, slot);
  (void)co_await discover::run(core.lan_client, std::move(options), std::move(sink));
  if (auto found = slot->take()) co_return std::move(*found);
  co_return unreachable_error(record, something_else);
}

runtime::Task<CoreResult<ResolvedTarvel>> resolve_tarvel(Core& core, std::string key) {
  auto record = co_await known::lookup(core.known_lock, core.known_path, key);
  if (!record) {
    // Not a known Tarvel: perhaps an address the user typed.
    auto address = TarvelAddress::parse_local(core, key);
    if (!address) co_return unknown_tarvel();
    auto probe = co_await tarvel::api::probe(*address, core.timings.probe_timeout, core.lan_client,
                                             DiscoverySource::typed);
    if (!probe) co_return tarvel::api::probe_error(probe.error(), *address);
    auto fp = probe->fingerprint();
    if (!fp) co_return unknown_tarvel();
    // The key did not match a record, but the Tarvel at the typed address may still be known by
    // its fingerprint. For example, a known Tarvel that moved to a new address is recognised here
    // and skips the token test below.
    record = co_await known::lookup_fingerprint(core.known_lock, core.known_path, *fp);
    if (!record) {
      // An unknown Tarvel is taken on only with a token an earlier tool left that it accepts.
      auto token = co_await usable_token(core, *fp, *address);
      if (!token) co_return token.error();
      // The outer result tells whether the lookup worked, the inner optional whether there is a
      // token. Leaving here, before note_probe, keeps an unpaired Tarvel out of the known list.
      if (!*token) co_return not_paired();
      auto noted = co_await known::note_probe(core.known_lock, core.known_path, probe->facts(), *fp);
      if (!noted) co_return noted.error();
      record = std::move(*noted);
    }
  }

  // Also runs for a Tarvel just taken on from a typed address, so both ways into this function end
  // with a probe matched by fingerprint.
  auto found = co_await relocate_tarvel(core, *record);
  if (!found) co_return found.error();
  auto written = co_await known::note_probe(core.known_lock, core.known_path, found->facts(), record->fingerprint);
  if (!written) co_return written.error();

  // The token is asked for with the address found just now, not the one in the record as first
  // read, which may be out of date.
  auto token = co_await usable_token(core, record->fingerprint, found->client.address);
  if (!token) co_return token.error();
  if (!*token) co_return not_paired();
  co_return ResolvedTarvel{TarvelClient::for_address(core, found->client.address), std::move(**token),
                           std::move(*written), std::move(found->info)};
}

runtime::Task<DiscoveredTarvel> probe_tarvel(Core& core, TarvelProbe probe) {
  auto fp = probe.fingerprint();
  bool paired = false;
  if (fp) {
    auto token = co_await usable_token(core, *fp, probe.client.address);
    if (token && *token) {
      auto client = TarvelClient::for_address(core, probe.client.address);
      // Anything but Accepted leaves paired false, so a check that gave no clear answer shows the
      // Tarvel as unpaired. tarvel_entry judges the other way round.
      paired = co_await tarvel::api::check_token(std::move(client), std::move(**token)) ==
               tarvel::tokens::TokenCheck::Accepted;
    }
  }
  co_return DiscoveredTarvel{probe.client.address.display(), fp, probe.info.name, probe.info.model, probe.info.os,
                             probe.source, paired};
}

runtime::Task<TarvelEntry> tarvel_entry(Core& core, known::KnownTarvel record, bool check) {
  auto stored = co_await tarvel::tokens::stored_token(secrets(core), record.fingerprint);
  // A secret store that fails to answer counts as having no token.
  bool has_token = stored && *stored;
  if (!check) co_return TarvelEntry::make(record, has_token, false);

  auto found = co_await relocate_tarvel(core, record);
  // Without an answer from the Tarvel the pairing cannot be tested, so the stored token alone
  // decides it.
  if (!found) co_return TarvelEntry::make(record, has_token, false);
  auto written = co_await known::note_probe(core.known_lock, core.known_path, found->facts(), record.fingerprint);
  // When the record cannot be saved the entry is built from the old one, so its address and time
  // may be older than this contact.
  if (written) record = std::move(*written);

  bool paired = false;
  auto token = co_await usable_token(core, record.fingerprint, found->client.address);
  if (token && *token) {
    auto client = TarvelClient::for_address(core, found->client.address);
    // Only Rejected clears the pairing here: a Tarvel that is already known stays paired when the
    // check is inconclusive.
    paired = co_await tarvel::api::check_token(std::move(client), std::move(**token)) !=
             tarvel::tokens::TokenCheck::Rejected;
  }
  co_return TarvelEntry::make(record, paired, true);
}

}  // namespace corvelle::core
