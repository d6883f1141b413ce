#pragma once
// The 27 page commands and the handler that every permitted page call reaches. Seven commands answer before the
// handler returns; the twenty others run as tasks on the asynchronous runtime and answer when they end.
#include "handle/call.hpp"
#include "runtime/runtime.hpp"

#include <span>
#include <string>
#include <string_view>

namespace corvelle::lib {
class App;
}

namespace corvelle::commands {

using InlineFn = Answer (*)(lib::App& app, std::string const& args);
using TaskFn = runtime::Task<Answer> (*)(lib::App& app, std::string args);
// Answers later through the reply, from work queued in call order (the settings commands' file work).
using DeferredFn = void (*)(lib::App& app, std::string const& args, std::shared_ptr<Reply> reply);

struct Command {
  std::string_view name;
  InlineFn inline_fn = nullptr;  // exactly one of the three is set
  TaskFn task_fn = nullptr;
  DeferredFn deferred_fn = nullptr;
};

// In the order the application declares them: the 24 cv_* commands, then the three fallback_* commands.
std::span<Command const> command_table();

// Answers the call (now, or from the task it starts) and returns true when the name is one of the 27 (exact
// bytes); false otherwise, without answering.
bool invoke_handler(lib::App& app, Call call);

}  // namespace corvelle::commands
