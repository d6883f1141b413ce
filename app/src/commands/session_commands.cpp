// cv_session_state, cv_session_start, cv_session_token and cv_session_sign_out.
#include "commands/account_commands.hpp"
#include "commands/args.hpp"
#include "handle/errors.hpp"
#include "util/clock.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "commands/session.hpp"
#include "push/push.hpp"
#include "shell/shell.hpp"

namespace corvelle::commands {
namespace {

// A missing openBrowser leaves the Arg empty, which cv_session_start takes as true; an explicit
// false keeps the browser closed.
struct StartArgs {
  Arg<bool> openBrowser;
  static constexpr auto json_spec() {
    return json::record<StartArgs>("StartArgs", json::defaulted("openBrowser", &StartArgs::openBrowser));
  }
};

struct TokenArgs {
  Arg<std::uint64_t> minValidityMs;
  static constexpr auto json_spec() {
    return json::record<TokenArgs>("TokenArgs", json::defaulted("minValidityMs", &TokenArgs::minValidityMs));
  }
};

// Ten minutes, inclusive. The refusal text in cv_session_token spells out the same number, so the
// two must change together.
inline constexpr std::uint64_t max_validity_ms = 600'000;

// Native before setup registered it: the session cannot be read yet.
core::CoreError no_native() { return command_error(core::codes::error, "Corvelle is still starting."); }

}  // namespace

runtime::Task<Answer> cv_session_state(lib::App& app, std::string) {
  // The shared pointer keeps Native alive across the await, as session_view takes only a
  // reference.
  auto native = app.native.shared();
  if (!native) co_return no_native();
  auto view = co_await native::session_view(*native);
  if (!view) co_return view.error();
  co_return native::write_session_view(*view);
}

runtime::Task<Answer> cv_session_start(lib::App& app, std::string args) {
  auto read = read_args<StartArgs>(args);
  if (!read) co_return read.error();
  bool open_browser = read->openBrowser.value.value_or(true);
  auto native = app.native.shared();
  if (!native) co_return no_native();

  auto started = co_await cloud::start_device_sign_in(*native->core->cloud);
  if (!started) co_return core::from_cloud_error(started.error());
  // The expiry shown to the page comes from the same plan the poll task is given.
  auto plan = cloud::device_poll_plan(*started, core::now_unix_ms());
  native::DeviceCodeStart start{started->user_code, started->verification_uri, started->verification_uri_complete,
                                plan.expires_at};

  // Reached only once the cloud has given a code, so a failed start leaves a running sign-in
  // untouched. From here on the new code is pending, and the event below can show it.
  auto generation = native::supersede_for_start(*native, start);
  log::write(app, "session", "sign-in started; waiting for it to be approved in the browser");
  co_await native::session_forwarder(native, app);

  if (open_browser) {
    auto* shell = app.shell.get();
    // A missing shell counts as a failed open; the sign-in goes on either way, since the answer
    // still carries the code.
    bool opened = shell && shell->open_external(native::link_page_url(app.build.site_origin, start.userCode));
    if (!opened) log::write(app, "session", "the browser could not be opened; the code is still good to type in by hand");
  }

  // The poll task and the slot share this one signal: superseding the slot sets it, and the race
  // in sign_in_poll_task ends.
  auto abort = std::make_shared<runtime::Signal>();
  native::PendingSignIn pending{start, plan};
  runtime::spawn(app.executor(), native::sign_in_poll_task(native, app, std::move(pending), generation, abort));
  // A sign-out during the awaits above found no handle to abort; store_task notices by the
  // generation and sets the signal itself, so its result needs no check here.
  native::store_task(*native, generation, native::SignInTask{abort});
  co_return native::write_device_code_start(start);
}

runtime::Task<Answer> cv_session_token(lib::App& app, std::string args) {
  auto read = read_args<TokenArgs>(args);
  if (!read) co_return read.error();
  auto min_validity = read->minValidityMs.value.value_or(0);
  if (min_validity > max_validity_ms) co_return invalid_args("minValidityMs must be at most 600000");
  auto native = app.native.shared();
  if (!native) co_return no_native();
  // The limit checked above keeps the value far inside the signed range, so the cast cannot change
  // it.
  auto token = co_await cloud::access_token(*native->core->cloud, static_cast<std::int64_t>(min_validity));
  if (!token) co_return core::from_cloud_error(token.error());
  // No error and no token is answered as JSON null, which the page can tell from a failed read.
  if (!*token) co_return std::string("null");
  co_return cloud::write_access_token(**token);
}

runtime::Task<Answer> cv_session_sign_out(lib::App& app, std::string) {
  auto native = app.native.shared();
  if (!native) co_return no_native();
  // 1. No sign-in may store a session after this point.
  native::supersede_for_sign_out(*native);
  // 2. The push step, on platforms that offer push.
  if constexpr (push::platform_offers_push) co_await push::unregister_before_sign_out(app);
  // 3. A store that cannot be read ends the command with the session still stored. Reading it first keeps
  //    that failure apart from a failed delete below.
  auto& cloud = *native->core->cloud;
  auto user = co_await cloud::user_id(cloud);
  // Returning here skips forget_account and the session event, though the sign-in slot has already
  // been cleared.
  if (!user) co_return core::from_cloud_error(user.error());
  auto signed_out = co_await cloud::sign_out(cloud);
  // 4-6 run either way: this run is signed out even when the stored session could not be deleted.
  if (native->agent) native->agent->forget_account();
  if (signed_out) {
    log::write(app, "session", "signed out");
  } else {
    log::write(app, "session", "signing out could not remove the stored session: " + signed_out.error().text());
  }
  co_await native::session_forwarder(native, app);
  // A failed delete is reported only now, after the agent has forgotten the account and the
  // session event has had its turn.
  if (!signed_out) co_return core::from_cloud_error(signed_out.error());
  co_return std::string("null");
}

}  // namespace corvelle::commands
