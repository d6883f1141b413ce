/*
 * Answers the page's two list requests by reading from core and handing the result to the JSON
 * writers. Without a native core the Tarvel list is simply empty, while the app list is refused as
 * unsupported.
 */
#include "agent/registration.hpp"
#include "commands/tarvel_args.hpp"
#include "commands/tarvel_commands.hpp"
#include "commands/tarvel_pages.hpp"
#include "core/tarvels.hpp"
#include "handle/app.hpp"
#include "native/native.hpp"

namespace corvelle::commands {

runtime::Task<Answer> cv_tarvels(lib::App& app, std::string) {
  auto* native = app.native.get();
  if (!native || !native->core) co_return std::string(R"({"items":[]})");
  auto entries = co_await core::list_tarvels(*native->core, true);
  co_return tarvel_list_json(entries);
}

runtime::Task<Answer> cv_tarvel_apps(lib::App& app, std::string args) {
  auto read = read_tarvel_args(args);
  if (!read) co_return read.error();
  auto* native = app.native.get();
  if (!native || !native->core || !native->agent) co_return unsupported();
  // Only success matters here: the id itself is not used, but a failed registration ends the
  // command before the apps are read.
  auto desktop = co_await agent::desktop_id(native->agent);
  if (!desktop) co_return desktop.error();
  auto apps = co_await core::tarvel_apps(*native->core, read->tarvel_id);
  if (!apps) co_return apps.error();
  co_return tarvel_apps_json(*apps);
}

}  // namespace corvelle::commands
