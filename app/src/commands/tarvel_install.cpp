/*
 * Turns the page's install request into a job at the service and tries to start it on this
 * computer. Arguments are checked first, then the user is asked if the old game must go, then the
 * desktop id is obtained and the job created. The user's answers are recorded with the agent under
 * the job's id before the job is started. The reply is the job, whether it was started here or
 * left in the queue.
 */
#include "agent/claim.hpp"
#include "agent/registration.hpp"
#include "cloud/records_jobs.hpp"
#include "commands/args.hpp"
#include "commands/tarvel_actions.hpp"
#include "confirm/confirm.hpp"
#include "core/start_install.hpp"
#include "handle/app.hpp"
#include "native/native.hpp"

namespace corvelle::commands {
namespace {

// Only the two ids are required; the Arg fields may be left out, and the command then sees an
// empty value.
struct InstallArgs {
  std::string tarvel_id;
  std::string app_id;
  Arg<std::string> build_id;
  Arg<bool> remove_first;
  Arg<bool> switching;
  static constexpr auto json_spec() {
    return json::record<InstallArgs>(
        "InstallArgs", json::required("tarvelId", &InstallArgs::tarvel_id),
        json::required("appId", &InstallArgs::app_id), json::defaulted("buildId", &InstallArgs::build_id),
        json::defaulted("removeFirst", &InstallArgs::remove_first), json::defaulted("switching", &InstallArgs::switching));
  }
};

}  // namespace

runtime::Task<Answer> cv_install(lib::App& app, std::string args) {
  auto read = read_args<InstallArgs>(args);
  if (!read) co_return read.error();
  if (!is_ulid(read->tarvel_id)) co_return invalid_args("tarvelId must be a ULID");
  if (!is_ulid(read->app_id)) co_return invalid_args("appId must be a ULID");
  // A flag that was left out counts as false.
  bool const remove_first = read->remove_first.value.value_or(false);
  bool const switching = read->switching.value.value_or(false);
  auto const& build_id = read->build_id.value;
  // buildId may be absent for a plain install, and start_install then gets an empty optional; a
  // switch without a target is refused.
  if (!build_id && switching) co_return invalid_args("a switch must name the buildId to switch to");
  if (build_id && !is_ulid(*build_id)) co_return invalid_args("buildId must be a ULID");
  auto* native = app.native.get();
  if (!native || !native->core || !native->agent) co_return unsupported();

  if (remove_first) {
    std::optional<std::string> game_id = read->app_id;
    auto asked =
        co_await confirm::confirm_step(app, confirm::QuestionKind::remove_and_install, read->tarvel_id, game_id);
    if (!asked) co_return asked.error();
  }

  auto desktop = co_await agent::desktop_id(native->agent);
  if (!desktop) co_return desktop.error();
  auto created =
      co_await core::start_install(*native->core, read->tarvel_id, read->app_id, build_id, cloud::JobSource::desktop);
  if (!created) co_return created.error();
  // A job in any other state is not waiting to be started, so it is reported as it stands and no
  // answers are recorded for it.
  if (created->status != "queued") co_return cloud::write_job(*created);

  agent::PendingAnswers answers;
  answers.remove_first = remove_first;
  // Removing first wins over switching: with both flags true the job gets remove_first true and
  // switching false.
  answers.switching = switching && !remove_first;
  // Must come before start_job, so that the answers are in place when the job begins, here or
  // later from the queue.
  native->agent->record_answers(created->id, answers);
  auto started = co_await agent::start_job(native->agent, *created);
  if (!started) co_return started.error();
  if (!*started) {
    // The Tarvel is busy with another job here; the agent takes this one from the queue once it is free.
    native->agent->wake();
    co_return cloud::write_job(*created);
  }
  // created still says "queued" from before the start, so the page gets a copy that says
  // "claimed".
  auto claimed = *created;
  claimed.status = "claimed";
  co_return cloud::write_job(claimed);
}

}  // namespace corvelle::commands
