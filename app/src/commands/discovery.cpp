#include "bridge/delivery.hpp"
#include "commands/args.hpp"
#include "commands/tarvel_commands.hpp"
#include "commands/tarvel_pages.hpp"
#include "core/tarvels_discover.hpp"
#include "lib/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "tarvel/address.hpp"
#include "tarvel/api.hpp"
#include "util/utf8.hpp"

namespace corvelle::commands {
namespace {

struct AddressArgs {
  std::string address;
  static constexpr auto json_spec() {
    return json::record<AddressArgs>("AddressArgs", json::required("address", &AddressArgs::address));
  }
};

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    auto len = util::utf8::decode_at(s, i, cp);
    i += len ? len : 1;
  }
  return n;
}

runtime::Task<void> discovery_task(lib::App& app, std::shared_ptr<core::Core> core, std::string id) {
  auto found = [&app, id](core::DiscoveredTarvel t) { bridge::deliver(app, "cv:tarvel_found", tarvel_found_json(id, t)); };
  auto outcome = co_await core::discover_tarvels(*core, found);
  log::write(app, "tarvels", discovery_log_line(outcome));
  bridge::deliver(app, "cv:discovery_finished", discovery_finished_json(id, outcome));
}

}  // namespace

runtime::Task<Answer> cv_discover(lib::App& app, std::string) {
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto id = "d-" + std::to_string(native->discovery_runs.fetch_add(1) + 1);
  runtime::spawn(app.executor(), discovery_task(app, native->core, id));
  json::Writer w;
  w.begin_object().key("discoveryId").string(id).end_object();
  co_return w.take();
}

runtime::Task<Answer> cv_probe_tarvel(lib::App& app, std::string args) {
  auto read = read_args<AddressArgs>(args);
  if (!read) co_return read.error();
  auto text = util::utf8::trim(read->address);
  auto chars = char_count(text);
  if (chars < 1 || chars > 255) co_return invalid_args("address must be between 1 and 255 characters");
  auto* native = app.native.get();
  if (!native || !native->core) co_return unsupported();
  auto& core = *native->core;
  auto address = tarvel::TarvelAddress::parse_local(core, text);
  if (!address) co_return address.error();
  auto probe = co_await tarvel::api::probe(*address, core.timings.probe_timeout, core.lan_client,
                                           tarvel::DiscoverySource::typed);
  if (!probe) co_return tarvel::api::probe_error(probe.error(), *address);
  auto found = co_await core::probe_tarvel(core, std::move(*probe));
  co_return discovered_json(found);
}

}  // namespace corvelle::commands
