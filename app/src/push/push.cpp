/*
 * Keeps the account service informed of this device's push target and tells the page how
 * permission and registration stand. push_state answers from the stored flag and may start
 * register_device in the background, while push_enable asks for permission and then waits a
 * limited time for an attempt to end. They meet in the Push object, whose device, flag and finish
 * signal share one mutex. That mutex is not held while a request runs, so an answer is matched
 * against the device stored when it arrives.
 */
#include "push/push.hpp"

#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"

namespace corvelle::push {

std::string_view permission_text(PushPermission p) {
  switch (p) {
    case PushPermission::granted: return "granted";
    case PushPermission::denied: return "denied";
    case PushPermission::not_determined: return "not_determined";
    // Leaves the switch so that the return below also covers a value outside the enumerators.
    case PushPermission::provisional: break;
  }
  return "provisional";
}

std::optional<PushDevice> Push::device() const {
  std::lock_guard lk(mutex_);
  return device_;
}

bool Push::registered() const {
  std::lock_guard lk(mutex_);
  return registered_;
}

void Push::set_device(std::optional<PushDevice> device) {
  std::lock_guard lk(mutex_);
  // Storing an equal device again keeps the flag; a change in one field, or removal, clears it.
  // The comparison has to come before the move.
  if (device_ != device) registered_ = false;
  device_ = std::move(device);
}

void Push::finish_registration(PushDevice const& sent, bool ok) {
  std::lock_guard lk(mutex_);
  // The device may have been replaced while the request ran: a late answer for token A must not
  // mark token B as registered.
  if (device_ && *device_ == sent) registered_ = ok;
}

void Push::raise_finished() {
  std::shared_ptr<runtime::Signal> raised;
  {
    std::lock_guard lk(mutex_);
    // From here on finished_signal hands out the next signal. The old one is set after the lock is
    // released, so a task that wakes can call this object without waiting for the mutex.
    raised = std::exchange(finished_, std::make_shared<runtime::Signal>());
  }
  raised->set();
}

std::shared_ptr<runtime::Signal> Push::finished_signal() const {
  std::lock_guard lk(mutex_);
  return finished_;
}

std::string write_push_state(PushPermission permission, bool registered) {
  json::Writer w;
  w.begin_object();
  w.key("permission").string(permission_text(permission));
  w.key("registered").boolean(registered);
  w.end_object();
  return w.take();
}

std::string write_registration(PushDevice const& d) {
  json::Writer w;
  w.begin_object();
  w.key("provider").string(d.provider == PushProvider::apns ? "apns" : "fcm");
  w.key("token").string(d.token);
  w.key("environment");
  if (d.environment) {
    w.string(*d.environment == PushEnvironment::sandbox ? "sandbox" : "production");
  } else {
    w.null();
  }
  w.key("appId").string(d.appId);
  w.key("platform").string(d.platform == PushPlatform::ios ? "ios" : "android");
  w.end_object();
  return w.take();
}

PushPermission current_permission() { return PushPermission::not_determined; }
PushPermission ask_permission() { return PushPermission::not_determined; }

runtime::Task<bool> account_signed_in(lib::App& app) {
  auto* native = app.native.get();
  if (!native || !native->core) co_return false;
  auto user = co_await cloud::user_id(*native->core->cloud);
  // There are two layers: whether the lookup succeeded, and whether it found a user.
  co_return user && user->has_value();
}

runtime::Task<void> register_device(lib::App& app) {
  auto* push = app.push.get();
  if (!push) co_return;
  auto device = push->device();
  // Even with nothing to send the signal is raised, or a push_enable waiting on it would sit out
  // its whole limit.
  if (!device || !co_await account_signed_in(app)) {
    push->raise_finished();
    co_return;
  }
  // The native state and its core are used unchecked because account_signed_in returns true only
  // when both exist.
  auto sent = co_await cloud::register_push_device(*app.native.get()->core->cloud, write_registration(*device));
  push->finish_registration(*device, static_cast<bool>(sent));
  if (sent) {
    log::write(app, "push", "this device is sent the account's notifications");
  } else {
    log::write(app, "push", "Corvelle could not be told where to send notifications: " + sent.error().text());
  }
  // Raised only after finish_registration has stored the outcome, since push_enable reads the flag
  // once it wakes.
  push->raise_finished();
}

runtime::Task<void> unregister_before_sign_out(lib::App& app, std::chrono::milliseconds limit) {
  auto* push = app.push.get();
  auto* native = app.native.get();
  if (!push || !native || !native->core) co_return;
  auto device = push->device();
  if (!device) co_return;
  auto request = cloud::unregister_push_device(*native->core->cloud,
                                               device->provider == PushProvider::apns ? "apns" : "fcm", device->token);
  auto raced = co_await runtime::race(std::move(request), limit);
  // Tested first because the race holds a result to inspect only when the request finished within
  // the limit.
  if (raced.end != runtime::RaceEnd::done) {
    log::write(app, "push", "Corvelle did not answer in time about notifications; signing out anyway");
  } else if (*raced.value) {
    log::write(app, "push", "this device is no longer sent the account's notifications");
  } else {
    log::write(app, "push", "Corvelle could not be told to stop sending notifications here: " + raced.value->error().text());
  }
}

namespace {

bool may_register(PushPermission p) { return p == PushPermission::granted || p == PushPermission::provisional; }

runtime::Task<bool> registered_now(lib::App& app, Push& push) {
  // The flag is not cleared by unregister_before_sign_out, so the account is checked as well.
  // Testing the flag first spares that lookup for an unregistered device.
  if (!push.registered()) co_return false;
  co_return co_await account_signed_in(app);
}

}  // namespace

runtime::Task<std::string> push_state(lib::App& app, PermissionSource const& source) {
  auto permission = source.current();
  auto* push = app.push.get();
  if (!push) co_return write_push_state(permission, false);
  bool registered = co_await registered_now(app, *push);
  // The reply does not wait for this attempt: it reports false now, and a later call sees the
  // outcome.
  if (push->device() && !registered && may_register(permission)) {
    runtime::spawn(app.executor(), register_device(app));
  }
  co_return write_push_state(permission, registered);
}

runtime::Task<std::string> push_enable(lib::App& app, PermissionSource const& source, std::chrono::milliseconds wait) {
  auto* push = app.push.get();
  // Taken before asking, so a registration that ends meanwhile is not missed.
  auto finished = push ? push->finished_signal() : nullptr;
  auto answer = source.ask();
  log::write(app, "push",
             "the system's question about notifications was answered: " +
                 std::string(answer == PushPermission::not_determined ? "not answered" : permission_text(answer)));
  if (finished && may_register(answer)) {
    auto signalled = finished->wait();
    (void)co_await runtime::race(std::move(signalled), wait);
  }
  // Whether the wait ended by signal or by time, the flag decides the answer. A refused permission
  // gets here without waiting.
  bool registered = push ? co_await registered_now(app, *push) : false;
  co_return write_push_state(answer, registered);
}

}  // namespace corvelle::push
