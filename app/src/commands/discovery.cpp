/*
 * Finds tarvels for the page in two ways. cv_discover answers with a run id while a spawned task
 * delivers each find, and at last the end of the run, as events carrying that id. cv_probe_tarvel
 * checks one typed address and gives the result as the command's own answer.
 */
#include "shell/delivery.hpp"
#include "commands/tarvel_args.hpp"
#include "commands/tarvel_commands.hpp"
#include "commands/tarvel_pages.hpp"
#include "core/tarvels_discover.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "tarvel/address.hpp"
#include "tarvel/api.hpp"

namespace corvelle::commands {
namespace {

runtime::Task<void> discovery_task(lib::App& app, std::shared_ptr<core::Core> core, std::string id) {
  // The id is copied into the callback, but app is held by reference and must outlive the run.
  auto found = [&app, id](core::DiscoveredTarvel t) { bridge::deliver(app, "cv:tarvel_found", tarvel_found_json(id, t)); };
  auto outcome = co_await core::discover_tarvels(*core, found);
  log::write(app, "tarvels", discovery_log_line(outcome));
  bridge::deliver(app, "cv:discovery_finished", discovery_finished_json(id, outcome));
}

}  // namespace

runtime::Task<Answer> cv_discover(lib::App& app, std::string) {
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  // fetch_add gives the old value, so a counter at 4 becomes 5 and the id is "d-5"; concurrent
  // calls get different ids.
  auto id = "d-" + std::to_string(native->discovery_runs.fetch_add(1) + 1);
  runtime::spawn(app.executor(), discovery_task(app, native->core, id));
  json::Writer w;
  w.begin_object().key("discoveryId").string(id).end_object();
  co_return w.take();
}

runtime::Task<Answer> cv_probe_tarvel(lib::App& app, std::string args) {
  auto read = read_args<AddressArgs>(args);
  if (!read) co_return read.error();
  auto text = checked_address(read->address);
  if (!text) co_return text.error();
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;
  auto address = tarvel::TarvelAddress::parse_local(core, *text);
  if (!address) co_return address.error();
  auto probe = co_await tarvel::api::probe(*address, core.timings.probe_timeout, core.lan_client,
                                           tarvel::DiscoverySource::typed);
  if (!probe) co_return tarvel::api::probe_error(probe.error(), *address);
  auto found = co_await core::probe_tarvel(core, std::move(*probe));
  co_return discovered_json(found);
}

}  // namespace corvelle::commands
