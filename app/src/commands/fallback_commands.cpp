/*
 * Serves the built-in fallback page: one command reports its state, the other sends the window
 * home and answers JSON null.
 */
#include "handle/errors.hpp"
#include "commands/inline_commands.hpp"
#include "handle/app.hpp"
#include "shell/navigation.hpp"

namespace corvelle::commands {

Answer fallback_state(lib::App& app, std::string const&) { return shell::fallback_state_json(app); }

Answer fallback_retry(lib::App& app, std::string const&) {
  shell::navigate(app, shell::NavTarget::home);
  return std::string("null");
}

}  // namespace corvelle::commands
