#pragma once
// The account's session: the refresh token with the user's id (secret entry `session`) and the cached access
// token (`session-access`), both behind the session lock inside Cloud. Loaded once per process; an access token
// is handed out with a guaranteed remaining validity, refreshed at the service when needed, and the session is
// forgotten when the service refuses it. Also the service side of the device-code sign-in and of sign-out.
// All times are Unix milliseconds.
#include "cloud/client.hpp"
#include "cloud/records_session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvelle::cloud {

inline constexpr std::string_view session_entry = "session";
inline constexpr std::string_view access_entry = "session-access";

// Takes the session lock.
runtime::Task<SessionLock> lock_session(Cloud& cloud);

// Reads `session`, then `session-access`, once per process. A failure to read `session` is Store and leaves
// the state not loaded; unreadable JSON counts as absent; a failure to read `session-access` is ignored.
runtime::Task<Result<void>> load_session(Cloud& cloud, SessionLock const& held);

// Caches both records of the pair, then writes `session` and `session-access`. The cached session holds for
// the rest of the process whatever the store does. When `session` cannot be written, `session-access` is not
// written either and the store's failure is returned as Store (the session then ends with the process); a
// failure to write `session-access` alone is not reported, the entry being only a cache.
runtime::Task<Result<void>> save_session(Cloud& cloud, SessionLock const& held, TokenPair const& pair);

// Drops both cached records (the state counts as loaded), then deletes `session` and `session-access`. A
// failure to delete `session` is returned as Store, since the refresh token may still be stored; a failure to
// delete `session-access` is not reported.
runtime::Task<Result<void>> clear_session(Cloud& cloud, SessionLock const& held);

// An access token with at least `min_validity_ms` left (a negative minimum counts as 0), refreshed at the
// service when needed; none when signed out. Holds the session lock for the whole call, across the refresh,
// so concurrent callers wait for one refresh and share its result.
runtime::Task<Result<std::optional<AccessToken>>> access_token(Cloud& cloud, std::int64_t min_validity_ms);

// Drops the cached access token when it is byte for byte the one given (a token already replaced by a refresh
// stays). The entry `session-access` is not touched.
runtime::Task<void> forget_access_token(Cloud& cloud, std::string token);

// The signed-in user's id; none when signed out.
runtime::Task<Result<std::optional<std::string>>> user_id(Cloud& cloud);

// The written form of an access token: {"accessToken","accessTokenExpiresAt"}, compact.
std::string write_access_token(AccessToken const& token);

// ---- device-code sign-in ----

// POST v1/auth/device/start {"clientName":"Corvelle","kind":"device"}, no bearer token. Nothing is stored.
runtime::Task<Result<DeviceStartResponse>> start_device_sign_in(Cloud& cloud);

// What the poll needs of the start reply.
struct DevicePoll {
  std::string device_code;
  std::chrono::milliseconds interval{5000};     // the wait before each poll request
  std::int64_t expires_at = 0;                  // Unix ms; no request is sent at or after it
  std::chrono::milliseconds slow_down_step{5000};  // added to the interval by each slow_down answer
};

// The poll of a start reply: interval = `interval` s (negative counts as 0) at least 50 ms, and 5 s when it does
// not fit in milliseconds; expiry = now + `expiresIn` s (negative counts as 0), stopping at the largest time.
DevicePoll device_poll_plan(DeviceStartResponse const& start, std::int64_t now_unix_ms);

struct SignInOutcome {
  enum class Kind {
    signed_in,  // the session is kept (and stored, unless `not_stored` says why not); `user_id` is set
    declined,   // the user refused in the browser
    expired,    // nobody approved in time
    failed,     // `error` says why (a poll answered with a failure, or a reply that is not a session)
    cancelled,  // the waiting task was cancelled
  };
  Kind kind = Kind::failed;
  std::optional<std::string> user_id;
  std::optional<CloudError> error;
  // Signed in only: the Store failure that kept the session out of the secret store. The session holds for
  // this run only; the next start is signed out.
  std::optional<CloudError> not_stored;
};

// Polls POST v1/auth/device/poll {"deviceCode"} until the sign-in ends: authorization_pending goes on,
// slow_down adds `slow_down_step` for the rest of the sign-in, access_denied is declined, expired_token and the
// plan's expiry are expired. A poll that cannot reach the service (Unreachable) is dropped and the next one
// goes after the same interval, so a service down for the code's whole life ends as expired. Any other
// failure ends it as failed (a failed request is not repeated). A TokenPair is saved under the session lock
// and the outcome is signed in; when its `session` entry cannot be stored the session is kept for this run and
// the outcome carries that Store error in `not_stored`.
runtime::Task<SignInOutcome> poll_device_sign_in(Cloud& cloud, DevicePoll plan);

// Under the session lock: loads the session (a failure ends the call, nothing cleared), sends POST
// v1/auth/logout {"refreshToken"} once with its own time-out when a session is stored (its reply and any
// failure ignored), then clears the session. A failure to delete the stored `session` entry is returned as
// Store: the cached session is gone, but the refresh token may still be in the credential store.
runtime::Task<Result<void>> sign_out(Cloud& cloud);

}  // namespace corvelle::cloud
