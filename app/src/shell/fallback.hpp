#pragma once
// The built-in page's three states and the record the page reads them from.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvelle::shell {

enum class FallbackStatus : std::uint8_t { starting = 0, offline = 1, too_old = 2 };

// "starting", "offline", "too_old".
std::string_view status_name(FallbackStatus s);

// The answer of fallback_state and the payload of "fallback:state".
struct FallbackState {
  FallbackStatus state = FallbackStatus::starting;
  std::string version;  // the application's own version
  std::string site;     // the site's host

  // {"state":…,"version":…,"site":…}, compact, in this order.
  std::string serialize() const;
};

}  // namespace corvelle::shell
