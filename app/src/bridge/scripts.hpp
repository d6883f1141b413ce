#pragma once
// The two scripts every top document of the main window gets before its own scripts run.
//
// The page bridge (main world) defines the page's two functions, `__CORVELLE__.core.invoke` and
// `__CORVELLE__.event.listen`, and `__CORVELLE_DELIVER__`. The relay (a private script world the page cannot
// reach) is the only holder of the native message handler: the bridge hands it each request as a JSON string
// in a DOM event, and the relay adds the document's own address before posting it. Frames get neither script,
// so a framed page reaches nothing.
#include <string_view>

namespace corvelle::bridge {

// The global the storefront looks for: a contract with the site.
inline constexpr std::string_view global_name = "__CORVELLE__";
inline constexpr std::string_view deliver_name = "__CORVELLE_DELIVER__";
// The private world and the message handler registered only in it.
inline constexpr std::string_view world_name = "corvelle-relay";
inline constexpr std::string_view handler_name = "corvelle";

std::string_view page_bridge_script();
std::string_view relay_script();

}  // namespace corvelle::bridge
