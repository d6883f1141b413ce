#pragma once
// The page commands about Tarvels and their games. Each runs as a task of its own and answers once.
#include "commands/call.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::commands {

// Every known Tarvel, each looked for afresh; never an error.
runtime::Task<Answer> cv_tarvels(lib::App& app, std::string args);
// The library's games on one known Tarvel ({"tarvelId": ULID}), after making sure this desktop is registered.
runtime::Task<Answer> cv_tarvel_apps(lib::App& app, std::string args);

}  // namespace corvelle::commands
