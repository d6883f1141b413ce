#include "update/app_update.hpp"

#include "shell/delivery.hpp"
#include "handle/errors.hpp"
#include "handle/app.hpp"
#include "update/relaunch.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "net/system_proxy.hpp"
#include "semver/semver.hpp"
#include "settings/settings.hpp"
#include "shell/window.hpp"
#include "update/failure_slot.hpp"
#include "update/install_lock.hpp"
#include "update/restart_flag.hpp"
#include "update/staging.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace corvelle::update {
namespace {

core::CoreError check_failure() { return commands::command_error(core::codes::error, std::string(check_failed_message)); }

void record_failure(lib::App& app, FailureReason reason, std::string const& version) {
  auto* slot = app.update_failure.get();
  if (!slot) return;
  std::lock_guard lk(slot->mutex);
  slot->last = UpdateFailure{reason, version};
}

// The failure logged ("could not install {version}: {reason} ({text})") and recorded; gives its reason.
FailureReason note_failure(lib::App& app, std::string const& version, UpdateError const& error) {
  auto reason = reason_of(error);
  log::write(app, "update",
             "could not install " + version + ": " + std::string(reason_text(reason)) + " (" + error.text + ")");
  record_failure(app, reason, version);
  return reason;
}

// The install lock of an install that ended in a restart stays held until the process is gone: the guard is never
// destroyed, so no exit path hands the lock to a waiter whose runtime has already stopped.
void keep_until_exit(runtime::AsyncMutex::Guard held) {
  static std::mutex& mu = *new std::mutex;
  static auto& kept = *new std::vector<runtime::AsyncMutex::Guard>;
  std::lock_guard lk(mu);
  kept.push_back(std::move(held));
}

}  // namespace

UpdaterSettings updater_settings(lib::App& app) {
  UpdaterSettings s;
  s.download_base = app.build.download_base;
  s.public_key = app.build.updater_public_key;
  s.current_version = app.build.version;
  s.installed = app.executable;
  s.product_name = app.build.product_name;
  s.download_limit = app.build.update_download_limit;
  s.floor = FloorRule{app.build.update_floor_window, app.build.update_floor_bytes_per_second};
  s.proxy = net::system_proxy_resolver();
  return s;
}

runtime::Task<boost::system::result<std::optional<Offer>, core::CoreError>> check(lib::App& app) {
  using Out = boost::system::result<std::optional<Offer>, core::CoreError>;
  auto updater = Updater::make(app.executor(), updater_settings(app));
  if (!updater) co_return Out(boost::system::in_place_error, check_failure());
  auto offer = co_await updater->check();
  if (!offer) co_return Out(boost::system::in_place_error, check_failure());
  co_return Out(std::move(*offer));
}

void deliver_update(lib::App& app, UpdateEvent const& event) {
  bridge::deliver(app, "cv:update", write_event(event));
}

runtime::Task<bool> main_window_hidden(lib::App& app) {
  auto [sender, receiver] = runtime::OneShot<bool>::make();
  auto shared_sender = std::make_shared<runtime::OneShot<bool>::Sender>(std::move(sender));
  lib::on_main(app, [&app, shared_sender] {
    auto* w = app.main_window();
    shared_sender->send(!w || w->destroyed() || !w->visible());
  });
  auto answer = receiver.receive();
  auto raced = co_await runtime::race(std::move(answer), std::chrono::seconds(5));
  if (raced.end != runtime::RaceEnd::done || !*raced.value) co_return true;
  co_return **raced.value;
}

void note_put_back(lib::App& app, std::string_view version) {
  log::write(app, "update",
             "the new version could not be started; " + app.build.product_name + " " + app.build.version +
                 " was put back");
  if (version.size() <= 256 && semver::parse(version)) record_failure(app, FailureReason::other, std::string(version));
}

std::optional<UpdateFailure> last_failure(lib::App& app) {
  auto* slot = app.update_failure.get();
  if (!slot) return std::nullopt;
  std::lock_guard lk(slot->mutex);
  return slot->last;
}

runtime::Task<bool> should_auto_install(lib::App& app, std::optional<std::string> version) {
  AutoInstallInputs in;
  in.background_enabled = settings::background_enabled(app);
  auto* native = app.native.get();
  in.install_job_running = native && native->agent && native->agent->installing_here();
  in.last_failure = last_failure(app);
  // The cheap reads first: with the setting off nothing else is asked.
  if (!in.background_enabled || in.install_job_running) co_return false;
  in.main_window_hidden = co_await main_window_hidden(app);
  co_return update::should_auto_install(in, version);
}

runtime::Task<boost::system::result<void, core::CoreError>> install(lib::App& app, Offer offer, bool background,
                                                                    runtime::AsyncMutex::Guard held) {
  using Out = boost::system::result<void, core::CoreError>;
  auto version = offer.version;
  auto fail = [&](UpdateError const& error) {
    auto reason = note_failure(app, version, error);
    deliver_update(app, UpdateEvent{Phase::failed, std::nullopt, reason});
    return Out(boost::system::in_place_error,
               commands::command_error(core::codes::error, std::string(install_failed_message)));
  };

  deliver_update(app, UpdateEvent{Phase::downloading, std::nullopt, std::nullopt});
  auto updater = Updater::make(app.executor(), updater_settings(app));
  if (!updater) co_return fail(UpdateError{UpdateError::Kind::other, 0, updater.error()});

  auto progress = std::make_shared<DownloadProgress>();
  DownloadCallbacks callbacks;
  callbacks.on_chunk = [&app, progress](std::uint64_t length, std::optional<std::uint64_t> total) {
    if (auto event = progress->on_chunk(length, total)) deliver_update(app, *event);
  };
  callbacks.on_complete = [&app] { deliver_update(app, UpdateEvent{Phase::installing, std::nullopt, std::nullopt}); };
  if (background) {
    // A game install claimed during the download would die in the restart.
    auto* native = app.native.get();
    callbacks.may_replace = [native] { return !(native && native->agent && native->agent->installing_here()); };
  }
  auto installed = co_await updater->install(std::move(offer), std::move(callbacks));
  if (!installed) co_return fail(installed.error());
  if (*installed == InstallEnd::held_back) {
    log::write(app, "update", "not installing " + version + " now: a game install is running");
    co_return Out();
  }

  deliver_update(app, UpdateEvent{Phase::restarting, std::nullopt, std::nullopt});
  keep_until_exit(std::move(held));
  // The process ends on the main thread right after this, and the loop's queued work (deliveries included) never
  // runs again: the page is first given "installing" and "restarting" and a moment to act on them (what it sends
  // its server then is not cut off), two seconds at most.
  if (background && co_await main_window_hidden(app)) {
    app.installed_update = version;
    restart_requested.exchange(true);
    lib::on_main(app, [&app] { bridge::deliver_now(app, restart_patience, [&app] { app.request_exit(0); }); });
    co_return Out();
  }
  lib::on_main(app, [&app, version] {
    bridge::deliver_now(app, restart_patience, [&app, version] { lib::relaunch(app, app.args, version); });
  });
  // The relaunch ends the process; this command never answers.
  runtime::Signal never;
  (void)co_await never.wait();
  co_return Out();
}

runtime::Task<void> update_pass(lib::App& app) {
  if (!co_await should_auto_install(app, std::nullopt)) co_return;
  auto offered = co_await check(app);
  if (!offered || !*offered) co_return;
  auto offer = std::move(**offered);
  if (!co_await should_auto_install(app, offer.version)) co_return;
  // A program in a folder this user cannot write to is not this user's to replace (a package manager, or an
  // administrator, installed it): nothing is downloaded, and the failure keeps this version from being tried
  // again in this run.
  auto folder = [installed = app.executable] { return check_folder_writable(installed); };
  auto writable = co_await runtime::run_blocking(std::move(folder));
  if (writable && !*writable) {
    note_failure(app, offer.version, writable->error());
    co_return;
  }
  // A page install holds the lock: this pass drops its offer.
  if (auto held = install_lock().try_lock()) {
    log::write(app, "update", "installing " + offer.version + " behind a hidden window");
    (void)co_await install(app, std::move(offer), true, std::move(*held));
  }
}

runtime::Task<void> update_task(lib::App& app) {
  if (!app.build.self_update) co_return;
  (void)co_await runtime::sleep(app.build.update_first_delay);
  for (;;) {
    co_await update_pass(app);
    (void)co_await runtime::sleep(app.build.update_period);
  }
}

}  // namespace corvelle::update
