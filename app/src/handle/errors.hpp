#pragma once
// The error as the page receives it, the application's own error codes and texts, and the platform capability
// list.
#include "error/error.hpp"
#include "handle/build_settings.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvelle::commands {

namespace codes {
inline constexpr core::ErrorCode unsupported{"unsupported"};
inline constexpr core::ErrorCode declined{"declined"};
inline constexpr core::ErrorCode too_late{"too_late"};
}  // namespace codes

inline constexpr std::string_view unsupported_message = "This version of Corvelle cannot do that yet.";

// The page form: a JSON object with the keys in ascending order (code, httpStatus, message, tarvelMessage),
// absent fields left out.
std::string page_json(core::CoreError const& e);

// An error of the application with only a code and a message.
core::CoreError command_error(core::ErrorCode code, std::string message);

// invalid_args with "That request was not understood: {detail}."
core::CoreError invalid_args(std::string_view detail);

core::CoreError unsupported();

// "settings", "open_external", then "self_update" when the program updates itself; a fresh list each call.
std::vector<std::string> platform_capabilities(lib::BuildSettings const& build);
// Success when `name` is exactly one of the program's platform capabilities; else `unsupported`.
boost::system::result<void, core::CoreError> require_capability(lib::BuildSettings const& build,
                                                                std::string_view name);

// The ULID rule: 26 bytes of upper-case Crockford base-32.
bool is_ulid(std::string_view text);

}  // namespace corvelle::commands
