#pragma once
// The page commands that change something about a Tarvel or its games: pairing and forgetting, launching,
// stopping and removing a game, and starting and stopping an install. Each runs as a task of its own and
// answers once.
#include "handle/call.hpp"
#include "error/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::commands {

// Pairs with the Tarvel at {"address"}: a token it still takes is kept, else the Tarvel's owner is asked.
runtime::Task<Answer> cv_pair(lib::App& app, std::string args);
// Pairs with the code the Tarvel shows: {"code": six digits, "address"}.
runtime::Task<Answer> cv_pair_code(lib::App& app, std::string args);
// After the user agreed, forgets the Tarvel {"tarvelId"}: its token and every record of it go.
runtime::Task<Answer> cv_unpair(lib::App& app, std::string args);

// {"tarvelId","appId"}: the game on that Tarvel is started, stopped, or (after the user agreed) removed.
runtime::Task<Answer> cv_launch(lib::App& app, std::string args);
runtime::Task<Answer> cv_stop(lib::App& app, std::string args);
runtime::Task<Answer> cv_remove(lib::App& app, std::string args);

// Asks the service for an install job and runs it here when it can; the reply is the job's page form.
runtime::Task<Answer> cv_install(lib::App& app, std::string args);
// Stops an install {"jobId"}: answers recorded for it go, a job running here is stopped here, any other is
// cancelled at the service.
runtime::Task<Answer> cv_cancel(lib::App& app, std::string args);

// The pairing log line: who was paired, how, and whether the account heard of it.
std::string pairing_log_line(std::optional<std::string> const& name, bool by_code,
                             std::optional<core::CoreError> const& account_error);

// The answer to a cancel the service refused because the job moved on, by the job's status as read then
// (none when the read failed): success for a cancelled job.
boost::system::result<void, core::CoreError> cancel_refused_answer(std::optional<std::string> const& status);

}  // namespace corvelle::commands
