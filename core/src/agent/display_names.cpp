/*
 * Looks up the two names independently, first in the list of Tarvels and then in the library, and
 * leaves a name empty when its lookup gives nothing.
 */
#include "agent/display_names.hpp"

#include "cloud/operations.hpp"
#include "core/tarvels.hpp"
#include "util/utf8.hpp"

namespace corvelle::agent {

namespace {

std::optional<std::string> trimmed(std::optional<std::string> const& text) {
  if (!text) return std::nullopt;
  auto t = util::utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

runtime::Task<DisplayNames> display_names(core::Core& core, std::string key, std::optional<std::string> app_id) {
  DisplayNames names;
  auto entries = co_await core::list_tarvels(core, false);
  for (auto const& e : entries) {
    if (e.fingerprint == key || (e.tarvel_id && *e.tarvel_id == key)) {
      names.tarvel = trimmed(e.name);
      // The first match ends the search even when its name is blank, so a later entry cannot
      // supply a name instead.
      break;
    }
  }
  if (app_id) {
    auto library = co_await cloud::get_library(*core.cloud, std::nullopt);
    if (library) {
      if (auto const* app = core::find_app(*library, *app_id)) names.game = trimmed(app->name);
    }
  }
  co_return names;
}

}  // namespace corvelle::agent
