/*
 * Keeps the one sign-in slot, guarded by sign_in_mutex, in step with the account session and tells
 * the page about both. A start takes the slot with supersede_for_start and gets a generation; its
 * poll task runs with that number, and store_task files the task's abort handle. When the poll
 * ends, settle clears the slot only if the number is still current, and session_forwarder then
 * reads the state afresh and delivers it. A sign-out or a newer start moves the generation, which
 * makes a late task stale.
 */
#include "commands/session.hpp"

#include "agent/registration.hpp"
#include "shell/delivery.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "push/push.hpp"
#include "runtime/sync.hpp"
#include "shell/url_checks.hpp"

#include <boost/url/parse.hpp>

namespace corvelle::native {
namespace {

void write_start(json::Writer& w, DeviceCodeStart const& s) {
  w.begin_object();
  w.key("userCode").string(s.userCode);
  w.key("verificationUri").string(s.verificationUri);
  w.key("verificationUriComplete").string(s.verificationUriComplete);
  w.key("expiresAt").integer(s.expiresAt);
  w.end_object();
}

std::string_view status_text(SessionView::Status s) {
  switch (s) {
    case SessionView::Status::signed_out: return "signed_out";
    case SessionView::Status::signing_in: return "signing_in";
    case SessionView::Status::signed_in: break;
  }
  return "signed_in";
}

}  // namespace

std::string write_device_code_start(DeviceCodeStart const& start) {
  json::Writer w;
  write_start(w, start);
  return w.take();
}

std::string write_session_view(SessionView const& view) {
  json::Writer w;
  w.begin_object();
  w.key("status").string(status_text(view.status));
  w.key("userId");
  if (view.userId) {
    w.string(*view.userId);
  } else {
    w.null();
  }
  w.key("signIn");
  if (view.signIn) {
    write_start(w, *view.signIn);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

runtime::Task<boost::system::result<SessionView, core::CoreError>> session_view(Native& native) {
  using Out = boost::system::result<SessionView, core::CoreError>;
  // The await comes before the lock, so the mutex is not held while the coroutine is suspended.
  auto user = co_await cloud::user_id(*native.core->cloud);
  if (!user) co_return Out(boost::system::in_place_error, core::from_cloud_error(user.error()));
  std::optional<DeviceCodeStart> pending;
  {
    std::lock_guard lk(native.sign_in_mutex);
    pending = native.sign_in.pending;
  }
  SessionView view;
  // An empty user id without an error means nobody is signed in; then only a pending sign-in lifts
  // the view from its default signed_out.
  if (*user) {
    view.status = SessionView::Status::signed_in;
    view.userId = **user;
  } else if (pending) {
    view.status = SessionView::Status::signing_in;
    view.signIn = std::move(pending);
  }
  co_return Out(std::move(view));
}

runtime::Task<void> session_forwarder(std::shared_ptr<Native> native, lib::App& app) {
  auto view = co_await session_view(*native);
  if (!view) co_return;
  bridge::deliver(app, "cv:session", write_session_view(*view));
}

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, so c >> 4 stays a valid index into hex. "A
  // b/" becomes "A+b%2F": the slash is 0x2F, giving hex[2] and hex[15].
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string link_page_url(std::string_view site_origin, std::string_view user_code) {
  // Only the origin of the configured site counts: a path, query or fragment it carries is dropped.
  std::string origin(site_origin);
  // Text that does not parse, or has no authority, is used as it was given; a port in a parsed one
  // is kept.
  if (auto u = boost::urls::parse_uri(site_origin); u && u->has_authority()) {
    origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  }
  return shell::site_url(origin, "/link") + "?code=" + form_urlencode(user_code) + "&cv-here=1";
}

std::uint64_t supersede_for_start(Native& native, DeviceCodeStart start) {
  std::lock_guard lk(native.sign_in_mutex);
  auto& slot = native.sign_in;
  if (auto old = std::exchange(slot.task, std::nullopt)) old->abort->set();
  slot.generation += 1;
  slot.pending = std::move(start);
  return slot.generation;
}

void supersede_for_sign_out(Native& native) {
  std::lock_guard lk(native.sign_in_mutex);
  auto& slot = native.sign_in;
  if (auto old = std::exchange(slot.task, std::nullopt)) old->abort->set();
  // The number grows even when no task is stored, so a start that has not filed its handle yet
  // learns of the sign-out in store_task.
  slot.generation += 1;
  slot.pending.reset();
}

bool store_task(Native& native, std::uint64_t generation, SignInTask task) {
  std::lock_guard lk(native.sign_in_mutex);
  auto& slot = native.sign_in;
  // Say a start got generation 4, then a sign-out made it 5 and cleared pending: 5 differs from 4
  // and nothing is pending, so the task is aborted.
  if (slot.generation != generation && !slot.pending) {
    // A sign-out ran after this start: nothing could stop this poll later, so it stops now.
    task.abort->set();
    return false;
  }
  slot.task = std::move(task);  // a handle of a concurrent start is dropped; its task runs on, stale
  return true;
}

bool settle(Native& native, std::uint64_t generation) {
  std::lock_guard lk(native.sign_in_mutex);
  auto& slot = native.sign_in;
  // A stale task must leave the slot alone, since pending and task may now belong to a newer
  // start.
  if (slot.generation != generation) return false;
  slot.pending.reset();
  slot.task.reset();
  return true;
}

runtime::Task<void> sign_in_poll_task(std::shared_ptr<Native> native, lib::App& app, PendingSignIn pending,
                                      std::uint64_t generation, std::shared_ptr<runtime::Signal> abort) {
  using Kind = cloud::SignInOutcome::Kind;
  auto poll = cloud::poll_device_sign_in(*native->core->cloud, pending.plan);
  auto raced = co_await runtime::race(std::move(poll), std::nullopt, abort.get());
  // The end is tested first because raced.value is read only after a finished poll.
  if (raced.end != runtime::RaceEnd::done || raced.value->kind == Kind::cancelled) co_return;
  auto const& outcome = *raced.value;

  // An outcome can arrive after a newer start or a sign-out took the slot, also from a task whose
  // handle was dropped and so was not aborted. The generation check stops it here, before it logs
  // or wakes the agent.
  if (!settle(*native, generation)) co_return;

  switch (outcome.kind) {
    case Kind::signed_in:
      log::write(app, "session", "signed in");
      if (outcome.not_stored)
        log::write(app, "session",
                   "the session could not be stored (" + outcome.not_stored->text() +
                       "); Corvelle will ask you to sign in again after it closes");
      break;
    case Kind::declined: log::write(app, "session", "the sign-in was declined"); break;
    case Kind::expired: log::write(app, "session", "the sign-in was not approved in time"); break;
    case Kind::failed:
    case Kind::cancelled:
      log::write(app, "session",
                 "the sign-in failed: " + (outcome.error ? outcome.error->text() : std::string("unknown failure")));
      break;
  }
  if (outcome.kind == Kind::signed_in && native->agent) {
    auto id = co_await agent::desktop_id(native->agent);
    if (!id) log::write(app, "session", "the first heartbeat was not sent: " + core::display_error(id.error()));
    native->agent->wake();
    if constexpr (push::platform_offers_push) co_await push::register_device(app);
  }
  // Runs after settle, so a declined or expired sign-in is no longer in the view as pending.
  co_await session_forwarder(native, app);
}

}  // namespace corvelle::native
