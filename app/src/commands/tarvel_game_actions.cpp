/*
 * Launches, stops or removes one game on one Tarvel. The three commands share game_action, which
 * checks the ids, resolves the Tarvel to a client and token, finds the installed game there and
 * sends the request. Removal alone asks the user first, and afterwards logs, refreshes the app
 * list and tells the page.
 */
#include "shell/delivery.hpp"
#include "commands/args.hpp"
#include "commands/tarvel_actions.hpp"
#include "confirm/confirm.hpp"
#include "core/tarvels.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "tarvel/api.hpp"

namespace corvelle::commands {
namespace {

// Both keys are required, but the record only holds text: game_action checks that each is a ULID.
struct TarvelAndAppArgs {
  std::string tarvel_id;
  std::string app_id;
  static constexpr auto json_spec() {
    return json::record<TarvelAndAppArgs>("TarvelAndAppArgs", json::required("tarvelId", &TarvelAndAppArgs::tarvel_id),
                                          json::required("appId", &TarvelAndAppArgs::app_id));
  }
};

enum class Action { launch, stop, remove };

// Each step returns its own error at once, so a request is sent only when all the steps before it
// succeeded.
runtime::Task<Answer> game_action(lib::App& app, std::string args, Action action) {
  auto read = read_args<TarvelAndAppArgs>(args);
  if (!read) co_return read.error();
  if (!is_ulid(read->tarvel_id)) co_return invalid_args("tarvelId must be a ULID");
  if (!is_ulid(read->app_id)) co_return invalid_args("appId must be a ULID");
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;

  // The question comes before the Tarvel is contacted, so a refusal ends the command with nothing
  // sent.
  if (action == Action::remove) {
    std::optional<std::string> game_id = read->app_id;
    auto asked = co_await confirm::confirm_step(app, confirm::QuestionKind::remove, read->tarvel_id, game_id);
    if (!asked) co_return asked.error();
  }

  auto resolved = co_await core::resolve_tarvel(core, read->tarvel_id);
  if (!resolved) co_return resolved.error();
  // Works from the library's appId to the installed game, so a game that is not found there ends
  // the command before any request.
  auto game = co_await core::find_installed_game(core, *resolved, read->app_id);
  if (!game) co_return game.error();

  // The Tarvel knows the game by its own id, not by the library's.
  tarvel::TarvelResult<tarvel::Reply> sent = tarvel::TarvelError::invalid("");
  // sent starts out as an error and each of the three cases replaces it with the Tarvel's own
  // result.
  switch (action) {
    case Action::launch: sent = co_await tarvel::api::launch(resolved->client, resolved->token, game->id); break;
    case Action::stop: sent = co_await tarvel::api::stop(resolved->client, resolved->token, game->id); break;
    case Action::remove: sent = co_await tarvel::api::remove_app(resolved->client, resolved->token, game->id); break;
  }
  if (!sent) co_return tarvel::api::to_core_error(sent.error());
  // Launch and stop are finished here; what follows is for a removal, which changes the list of
  // installed games.
  if (action != Action::remove) co_return std::string("null");

  log::write(app, "tarvels", "a game was removed from a Tarvel, after its owner said so");
  // The page asks for the list again on the event; a failed refresh only leaves the service's copy older.
  auto refreshed = co_await core::tarvel_apps(core, read->tarvel_id);
  (void)refreshed;
  // Sent whether or not the refresh worked, because the game is already gone and the page must
  // read the list again.
  bridge::deliver_tarvel_apps(app, read->tarvel_id);
  co_return std::string("null");
}

}  // namespace

// The three wrappers are plain functions, not coroutines: they return game_action's task itself,
// with args already moved into it.
runtime::Task<Answer> cv_launch(lib::App& app, std::string args) { return game_action(app, std::move(args), Action::launch); }
runtime::Task<Answer> cv_stop(lib::App& app, std::string args) { return game_action(app, std::move(args), Action::stop); }
runtime::Task<Answer> cv_remove(lib::App& app, std::string args) { return game_action(app, std::move(args), Action::remove); }

}  // namespace corvelle::commands
