/*
 * Maps a command's name to the function that runs it and sees that its reply gets answered.
 * invoke_handler scans the table, and the kind of pointer in the matching row decides when the
 * answer comes: inside the call, through a reply handed on, or from a spawned task.
 */
#include "commands/table.hpp"

#include "commands/account_commands.hpp"
#include "commands/inline_commands.hpp"
#include "commands/tarvel_actions.hpp"
#include "commands/tarvel_commands.hpp"
#include "handle/app.hpp"

#include <array>

namespace corvelle::commands {

namespace {

// The count is written by hand. Raised without a new row, it leaves an entry with an empty name
// and no function, and a call with an empty name would then reach run_task with a null pointer.
constexpr std::array<Command, 27> table{{
    {"cv_bridge_info", &cv_bridge_info, nullptr},
    {"cv_session_state", nullptr, &cv_session_state},
    {"cv_session_start", nullptr, &cv_session_start},
    {"cv_session_token", nullptr, &cv_session_token},
    {"cv_session_sign_out", nullptr, &cv_session_sign_out},
    {"cv_tarvels", nullptr, &cv_tarvels},
    {"cv_discover", nullptr, &cv_discover},
    {"cv_probe_tarvel", nullptr, &cv_probe_tarvel},
    {"cv_pair", nullptr, &cv_pair},
    {"cv_pair_code", nullptr, &cv_pair_code},
    {"cv_unpair", nullptr, &cv_unpair},
    {"cv_tarvel_apps", nullptr, &cv_tarvel_apps},
    {"cv_install", nullptr, &cv_install},
    {"cv_cancel", nullptr, &cv_cancel},
    {"cv_launch", nullptr, &cv_launch},
    {"cv_stop", nullptr, &cv_stop},
    {"cv_remove", nullptr, &cv_remove},
    {"cv_settings_get", nullptr, nullptr, &cv_settings_get},
    {"cv_settings_set", nullptr, nullptr, &cv_settings_set},
    {"cv_update_check", nullptr, &cv_update_check},
    {"cv_update_install", nullptr, &cv_update_install},
    {"cv_open_external", &cv_open_external, nullptr},
    {"cv_push_state", nullptr, &cv_push_state},
    {"cv_push_enable", nullptr, &cv_push_enable},
    {"fallback_state", &fallback_state, nullptr},
    {"fallback_retry", &fallback_retry, nullptr},
    {"fallback_get_app", &fallback_get_app, nullptr},
}};

// args and reply are taken by value, so the coroutine owns them after invoke_handler has returned.
// app is held by reference and must outlive the task.
runtime::Task<void> run_task(lib::App& app, TaskFn fn, std::string args, std::shared_ptr<Reply> reply) {
  auto answer = co_await fn(app, std::move(args));
  reply->answer(answer);
}

}  // namespace

std::span<Command const> command_table() { return table; }

bool invoke_handler(lib::App& app, Call call) {
  for (auto const& c : table) {
    if (c.name != call.name) continue;
    if (c.inline_fn) {
      call.reply->answer(c.inline_fn(app, call.args));
    } else if (c.deferred_fn) {
      // args goes by reference into the local call, which ends with this handler: a deferred
      // function has to copy what its later work needs.
      c.deferred_fn(app, call.args, std::move(call.reply));
    } else {
      // Task functions are what is left once the other two pointers are null, so a row with none
      // set would end up here.
      auto task = run_task(app, c.task_fn, std::move(call.args), std::move(call.reply));
      runtime::spawn(app.executor(), std::move(task));
    }
    return true;
  }
  return false;
}

}  // namespace corvelle::commands
