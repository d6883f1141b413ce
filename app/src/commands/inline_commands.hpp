#pragma once
// The seven commands answered before the invoke handler returns.
#include "handle/call.hpp"
#include "handle/build_settings.hpp"

#include <memory>
#include <string>
#include <vector>

namespace corvelle::lib {
class App;
}

namespace corvelle::commands {

Answer cv_bridge_info(lib::App& app, std::string const& args);
// Their file work runs in call order on the blocking pool; they answer when it is done.
void cv_settings_get(lib::App& app, std::string const& args, std::shared_ptr<Reply> reply);
void cv_settings_set(lib::App& app, std::string const& args, std::shared_ptr<Reply> reply);
Answer cv_open_external(lib::App& app, std::string const& args);
Answer fallback_state(lib::App& app, std::string const& args);
Answer fallback_retry(lib::App& app, std::string const& args);
Answer fallback_get_app(lib::App& app, std::string const& args);

// The capability list of cv_bridge_info: the core's, "discover_mdns" third when the core's mDNS switch is on,
// then the platform's.
std::vector<std::string> bridge_capabilities(lib::BuildSettings const& build, bool mdns_on);

}  // namespace corvelle::commands
