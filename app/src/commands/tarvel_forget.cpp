#include "shell/delivery.hpp"
#include "commands/tarvel_args.hpp"
#include "commands/tarvel_actions.hpp"
#include "confirm/confirm.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "tarvel/known.hpp"
#include "tarvel/tokens.hpp"

namespace corvelle::commands {
runtime::Task<Answer> cv_unpair(lib::App& app, std::string args) {
  auto read = read_tarvel_args(args);
  if (!read) co_return read.error();
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;

  std::optional<std::string> no_game;
  auto asked = co_await confirm::confirm_step(app, confirm::QuestionKind::forget, read->tarvel_id, no_game);
  if (!asked) co_return asked.error();

  auto record = co_await tarvel::known::lookup(core.known_lock, core.known_path, read->tarvel_id);
  if (!record) co_return core::CoreError::make(core::codes::tarvel_unknown, "This computer does not know that Tarvel.");
  // The token goes first: a record kept without its token is harmless, a token kept without its record is not
  // reachable any more. A fingerprint the store refuses leaves the list as it was.
  auto deleted = co_await tarvel::tokens::delete_token(core.secrets, record->fingerprint);
  if (!deleted) co_return tarvel::tokens::store_error(deleted.error());
  auto forgotten = co_await tarvel::known::forget(core.known_lock, core.known_path, record->fingerprint);
  if (!forgotten) co_return forgotten.error();

  log::write(app, "tarvels", "a Tarvel was forgotten on this computer");
  bridge::deliver_tarvels(app);
  if (native->agent) native->agent->wake();
  co_return std::string("null");
}

}  // namespace corvelle::commands
