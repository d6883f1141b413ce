#pragma once
// The account's and the self-update's page commands, and the push commands (unsupported in this build).
#include "handle/call.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::commands {

runtime::Task<Answer> cv_session_state(lib::App& app, std::string args);
runtime::Task<Answer> cv_session_start(lib::App& app, std::string args);
runtime::Task<Answer> cv_session_token(lib::App& app, std::string args);
runtime::Task<Answer> cv_session_sign_out(lib::App& app, std::string args);

runtime::Task<Answer> cv_update_check(lib::App& app, std::string args);
// A successful install restarts the program before any answer.
runtime::Task<Answer> cv_update_install(lib::App& app, std::string args);

runtime::Task<Answer> cv_push_state(lib::App& app, std::string args);
runtime::Task<Answer> cv_push_enable(lib::App& app, std::string args);

}  // namespace corvelle::commands
