/*
 * Pairs this computer with a Tarvel, either by asking its owner or with a six-digit code. Both
 * commands check their input, try to register the desktop, identify the Tarvel at the address and
 * obtain a token. The token is saved under the Tarvel's fingerprint before finish_pairing records
 * the Tarvel, so a failed save leaves no new record behind. finish_pairing then logs, tells the
 * page, wakes the agent and answers with the Tarvel's entry.
 */
#include "agent/registration.hpp"
#include "shell/delivery.hpp"
#include "commands/tarvel_args.hpp"
#include "commands/tarvel_actions.hpp"
#include "commands/tarvel_pages.hpp"
#include "core/tarvels.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "tarvel/api.hpp"
#include "tarvel/pair.hpp"
#include "tarvel/tokens.hpp"
#include "util/utf8.hpp"

namespace corvelle::commands {
namespace {

// The code is kept as text, so leading zeros survive: "004217" stays six digits.
struct PairCodeArgs {
  std::string code;
  std::string address;
  static constexpr auto json_spec() {
    return json::record<PairCodeArgs>("PairCodeArgs", json::required("code", &PairCodeArgs::code),
                                      json::required("address", &PairCodeArgs::address));
  }
};

// Steps shared by both ways once a token is in hand (or kept): remember, log, tell the page, wake the agent.
runtime::Task<Answer> finish_pairing(lib::App& app, native::Native& native, core::IdentifiedTarvel id, bool by_code) {
  // A failure here ends the command without telling the page, though the token saved earlier stays
  // in the store. An account that could not be told is no failure: it comes back as apps_error and
  // only changes the log line.
  auto remembered = co_await core::remember_tarvel(*native.core, id.fingerprint, id.probe);
  if (!remembered) co_return remembered.error();
  log::write(app, "tarvels", pairing_log_line(remembered->entry.name, by_code, remembered->apps_error));
  bridge::deliver_tarvels(app);
  if (native.agent) native.agent->wake();
  co_return tarvel_entry_json(remembered->entry);
}

// Tried before the pairing itself, and its result is dropped on purpose.
runtime::Task<void> register_quietly(native::Native& native) {
  if (!native.agent) co_return;
  // Pairing goes on without an account: a failed registration only means nobody is told.
  auto id = co_await agent::desktop_id(native.agent);
  (void)id;
}

}  // namespace

std::string pairing_log_line(std::optional<std::string> const& name, bool by_code,
                             std::optional<core::CoreError> const& account_error) {
  std::string line = "paired with ";
  // A missing name and an empty one both read "a Tarvel".
  line += name && !name->empty() ? *name : std::string("a Tarvel");
  if (by_code) line += " by its code";
  if (account_error) {
    // Being signed out gets wording of its own, since it is an ordinary state and not a fault. For
    // a Tarvel named Den paired by code, the line is "paired with Den by its code; nobody is
    // signed in, so no account was told".
    if (account_error->code == std::string_view("signed_out")) line += "; nobody is signed in, so no account was told";
    else line += "; the account could not be told yet: " + core::display_error(*account_error);
  }
  return line;
}

runtime::Task<Answer> cv_pair(lib::App& app, std::string args) {
  auto read = read_args<AddressArgs>(args);
  if (!read) co_return read.error();
  auto address = checked_address(read->address);
  if (!address) co_return address.error();
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;
  co_await register_quietly(*native);

  auto id = co_await core::identify_tarvel(core, *address);
  if (!id) co_return id.error();
  // Two layers: an error means the lookup failed and ends the command, while success with an empty
  // optional means there is no token to try.
  auto held = co_await core::usable_tarvel_token(core, id->fingerprint, id->client);
  if (!held) co_return held.error();
  bool accepted = false;
  if (*held) {
    auto check = co_await tarvel::api::check_token(id->client, **held);
    // Any result other than Accepted counts as no token, so the owner is asked again.
    accepted = check == tarvel::tokens::TokenCheck::Accepted;
  }
  // Skipped for a token that is still accepted: the owner is not disturbed and the store is not
  // written, yet finish_pairing still refreshes the record.
  if (!accepted) {
    auto paired = co_await tarvel::api::request_pairing(id->client, core);
    if (!paired) co_return std::move(paired.error()).to_core_error();
    auto saved = co_await tarvel::tokens::save_token(core.secrets, id->fingerprint, paired->token);
    if (!saved) co_return tarvel::tokens::store_error(saved.error());
  }
  co_return co_await finish_pairing(app, *native, std::move(*id), false);
}

runtime::Task<Answer> cv_pair_code(lib::App& app, std::string args) {
  auto read = read_args<PairCodeArgs>(args);
  if (!read) co_return read.error();
  auto address = checked_address(read->address);
  if (!address) co_return address.error();
  // Checked before any contact with the Tarvel, so a mistyped code is not sent.
  if (!tarvel::api::is_pairing_code(read->code)) co_return invalid_args("code must be exactly six digits");
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;
  co_await register_quietly(*native);

  auto id = co_await core::identify_tarvel(core, *address);
  if (!id) co_return id.error();
  // Unlike cv_pair, this does not look for a held token: a code always asks for a new one, which
  // is then saved under the fingerprint.
  auto paired = co_await tarvel::api::pair_with_code(id->client, core, read->code);
  if (!paired) co_return std::move(paired.error()).to_core_error();
  auto saved = co_await tarvel::tokens::save_token(core.secrets, id->fingerprint, paired->token);
  if (!saved) co_return tarvel::tokens::store_error(saved.error());
  co_return co_await finish_pairing(app, *native, std::move(*id), true);
}

}  // namespace corvelle::commands
