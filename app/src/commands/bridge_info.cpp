/*
 * Tells the page the bridge's version, its platform and what it can do. cv_bridge_info reads the
 * mDNS switch, passes it to bridge_capabilities for the list and writes one JSON object.
 */
#include "handle/errors.hpp"
#include "commands/inline_commands.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "native/native.hpp"

namespace corvelle::commands {

std::vector<std::string> bridge_capabilities(lib::BuildSettings const& build, bool mdns_on) {
  std::vector<std::string> caps{"session", "discover", "pair",   "pair_code", "install",
                                "install_remove_first", "switch_pieces", "launch", "stop", "remove"};
  // Offset 2 is the place right after "discover", giving session, discover, discover_mdns, pair.
  if (mdns_on) caps.insert(caps.begin() + 2, "discover_mdns");
  for (auto& c : platform_capabilities(build)) caps.push_back(std::move(c));
  return caps;
}

Answer cv_bridge_info(lib::App& app, std::string const&) {
  auto* native = app.native.get();
  // Without native or its core, mDNS counts as off and the command still answers.
  bool mdns = native && native->core && native->core->switches.mdns_on();
  json::Writer w;
  w.begin_object();
  w.key("version").string(app.build.version);
  w.key("bridge").integer(1);
  w.key("platform").string("linux");
  w.key("capabilities").begin_array();
  for (auto const& c : bridge_capabilities(app.build, mdns)) w.string(c);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace corvelle::commands
