#pragma once
// The account session as the page sees it (status, user id, the running sign-in), its event `cv:session`,
// and the device-code sign-in: the link page's address, the poll task and the slot's transitions.
#include "cloud/session.hpp"
#include "error/error.hpp"
#include "native/native.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvelle::lib {
class App;
}

namespace corvelle::native {

struct SessionView {
  enum class Status { signed_out, signing_in, signed_in };
  Status status = Status::signed_out;
  std::optional<std::string> userId;
  std::optional<DeviceCodeStart> signIn;
};

// {"userCode","verificationUri","verificationUriComplete","expiresAt"}, compact, in this order.
std::string write_device_code_start(DeviceCodeStart const& start);
// {"status","userId","signIn"}, compact, in this order; absent values as null.
std::string write_session_view(SessionView const& view);

// The signed-in user's id (cloud::user_id), then the slot: a stored session wins over a pending sign-in.
runtime::Task<boost::system::result<SessionView, core::CoreError>> session_view(Native& native);

// Hands the current view to the page as `cv:session` (queued for the main thread before it returns); a view
// that cannot be read delivers nothing.
runtime::Task<void> session_forwarder(std::shared_ptr<Native> native, lib::App& app);

// The site's link page for a user code: {site}/link?code={user code}&cv-here=1, the query form-urlencoded.
std::string link_page_url(std::string_view site_origin, std::string_view user_code);

// application/x-www-form-urlencoded: space as "+", ASCII alphanumerics and "*-._" as they are, every other byte
// as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// What the poll task is given.
struct PendingSignIn {
  DeviceCodeStart start;
  cloud::DevicePoll plan;  // holds the device code, which is never logged
};

// ---- slot transitions (each takes the slot's lock once) ----

// A new sign-in replaces the running one: the old task is aborted, the generation grows, `pending` is the new
// sign-in. Gives the new generation.
std::uint64_t supersede_for_start(Native& native, DeviceCodeStart start);

// Sign-out: the running task is aborted, the generation grows, the slot is idle.
void supersede_for_sign_out(Native& native);

// Stores the handle of the task started for `generation`. When a sign-out ran since (the generation moved and
// nothing is pending), the new task is aborted instead and the slot left alone; a handle of another start
// found there is dropped without aborting its task. Gives whether the handle was stored.
bool store_task(Native& native, std::uint64_t generation, SignInTask task);

// The end of the poll task of `generation`: when it is still current, the slot goes idle and true is given;
// otherwise nothing changes.
bool settle(Native& native, std::uint64_t generation);

// The poll task: polls until an outcome (or the abort), then settles the slot, logs, sends the first
// heartbeat and wakes the agent after a sign-in, and delivers `cv:session`. An aborted or stale task changes
// nothing and says nothing.
runtime::Task<void> sign_in_poll_task(std::shared_ptr<Native> native, lib::App& app, PendingSignIn pending,
                                      std::uint64_t generation, std::shared_ptr<runtime::Signal> abort);

}  // namespace corvelle::native
