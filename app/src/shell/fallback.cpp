/*
 * Names the fallback states and writes the built-in page's record as compact JSON by hand, each
 * value quoted by page::json_string; a state outside the enumeration is named "offline".
 */
#include "shell/fallback.hpp"

#include "shell/page_text.hpp"

namespace corvelle::shell {

std::string_view status_name(FallbackStatus s) {
  switch (s) {
    case FallbackStatus::starting: return "starting";
    case FallbackStatus::offline: return "offline";
    case FallbackStatus::too_old: return "too_old";
  }
  return "offline";
}

std::string FallbackState::serialize() const {
  std::string out = "{\"state\":";
  out += page::json_string(status_name(state));
  out += ",\"version\":";
  out += page::json_string(version);
  out += ",\"site\":";
  out += page::json_string(site);
  out += '}';
  return out;
}

}  // namespace corvelle::shell
