// cv_update_check, cv_update_install, cv_push_state and cv_push_enable.
#include "commands/account_commands.hpp"
#include "handle/errors.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "push/push.hpp"
#include "update/app_update.hpp"
#include "update/install_lock.hpp"

namespace corvelle::commands {

// Reports what is on offer and installs nothing. At version 1.4.0 with no update the answer is
// {"current":"1.4.0","available":null}; an offered 1.5.0 without notes gives
// {"version":"1.5.0","notes":null} as "available".
runtime::Task<Answer> cv_update_check(lib::App& app, std::string) {
  if (auto ok = require_capability(app.build, "self_update"); !ok) co_return ok.error();
  auto offered = co_await update::check(app);
  if (!offered) co_return offered.error();
  json::Writer w;
  w.begin_object();
  w.key("current").string(app.build.version);
  w.key("available");
  // The outer result has already been checked for failure; the inner optional says whether there
  // is an update.
  if (*offered) {
    w.begin_object();
    w.key("version").string((*offered)->version);
    w.key("notes");
    if ((*offered)->notes) {
      w.string(*(*offered)->notes);
    } else {
      w.null();
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  co_return w.take();
}

// Takes the install lock, checks again and installs what that check offers, not what an earlier
// cv_update_check showed the page.
runtime::Task<Answer> cv_update_install(lib::App& app, std::string) {
  if (auto ok = require_capability(app.build, "self_update"); !ok) co_return ok.error();
  // One install at a time: wait for a running one to fail (or restart the program) before checking anew, but
  // not for ever: its download has limits of its own, and the page waits for an answer.
  auto locked = co_await runtime::race(update::install_lock().lock(), app.build.update_lock_wait);
  // Covers both a wait that ran out and one that ended without giving the lock; neither may go on
  // to install.
  if (locked.end != runtime::RaceEnd::done || !locked.value) {
    log::write(app, "update", "another install is still running; this one was not started");
    co_return command_error(core::codes::error, std::string(update::install_failed_message));
  }
  // Taken out of the race's result so that the check below runs under the lock; it is then moved
  // into install, which holds it from there.
  auto held = std::move(*locked.value);
  auto offered = co_await update::check(app);
  if (!offered) co_return offered.error();
  // Having no update is an error here, because the page asked for an install; cv_update_check
  // reports the same state as null.
  if (!*offered) co_return command_error(core::codes::error, std::string(update::newest_message));
  auto installed = co_await update::install(app, std::move(**offered), false, std::move(held));
  if (!installed) co_return installed.error();
  co_return std::string("null");
}

// The capability is tested first, so a build without push gets that error and the push code is not
// entered.
runtime::Task<Answer> cv_push_state(lib::App& app, std::string) {
  if (auto ok = require_capability(app.build, "push"); !ok) co_return ok.error();
  co_return co_await push::push_state(app, push::PermissionSource{});
}

// Same gate as cv_push_state; the answer, success or error, is passed on from push_enable
// unchanged.
runtime::Task<Answer> cv_push_enable(lib::App& app, std::string) {
  if (auto ok = require_capability(app.build, "push"); !ok) co_return ok.error();
  co_return co_await push::push_enable(app, push::PermissionSource{});
}

}  // namespace corvelle::commands
