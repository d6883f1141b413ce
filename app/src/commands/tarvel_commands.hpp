#pragma once
// The page commands about Tarvels and their games. Each runs as a task of its own and answers once.
#include "handle/call.hpp"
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

namespace corvelle::commands {

// Starts a discovery run in the background and answers {"discoveryId":"d-N"} at once; the run reports each
// Tarvel as cv:tarvel_found and its end as cv:discovery_finished.
runtime::Task<Answer> cv_discover(lib::App& app, std::string args);
// Probes the address the user typed ({"address": text}) and answers what answers there.
runtime::Task<Answer> cv_probe_tarvel(lib::App& app, std::string args);

}  // namespace corvelle::commands
