/*
 * Keeps one session in memory and in the secret store, hands out access tokens from it, and runs
 * device-code sign-in and sign-out. The cached state is reached through the session lock, and the
 * calls that need a stored session load it first. Token pairs from a refresh or a successful poll
 * enter through `save_session`. An expired or refused refresh token and a sign-out all end in
 * `clear_session`. Being signed out is an empty result, not an error.
 */
#include "cloud/session.hpp"

#include "util/clock.hpp"
#include "json/writer.hpp"
#include "util/saturate.hpp"

#include <algorithm>

namespace corvelle::cloud {

namespace {

// runtime::sleep counts in nanoseconds; a wait longer than this would not fit.
constexpr std::chrono::milliseconds longest_wait = std::chrono::hours(24 * 365 * 100);

std::string token_body(std::string_view key, std::string_view value) {
  json::Writer w;
  w.begin_object().key(key).string(value).end_object();
  return w.take();
}

SignInOutcome ended(SignInOutcome::Kind kind, std::optional<CloudError> error = std::nullopt) {
  SignInOutcome out;
  out.kind = kind;
  out.error = std::move(error);
  return out;
}

// Replaces both records together, so a cached access token does not outlive the session it came
// with. Setting `loaded` keeps a later `load_session` from overwriting them with older store
// entries.
void cache(SessionState& state, TokenPair const& pair) {
  state.session = StoredSession::from(pair);
  state.access = AccessToken::from(pair);
  state.loaded = true;
}

}  // namespace

runtime::Task<SessionLock> lock_session(Cloud& cloud) { co_return co_await cloud.session_mutex().lock(); }

runtime::Task<Result<void>> load_session(Cloud& cloud, SessionLock const& held) {
  auto& state = cloud.state(held);
  if (state.loaded) co_return Result<void>();
  auto stored = co_await store::get(cloud.secrets(), std::string(session_entry));
  // `loaded` is still false here, so the next call tries the store again.
  if (!stored) co_return CloudError::Store{stored.error()};
  state.session.reset();
  state.access.reset();
  if (*stored) {
    auto session = json::read<StoredSession>(**stored);
    if (session) state.session = std::move(*session);
  }
  // Without a session the access entry is not even read, so a leftover one has no effect.
  if (state.session) {
    auto access = co_await store::get(cloud.secrets(), std::string(access_entry));
    if (access && *access) {
      auto token = json::read<AccessToken>(**access);
      if (token) state.access = std::move(*token);
    }
  }
  // Set also when nothing was found, so a signed-out process does not ask the store again.
  state.loaded = true;
  co_return Result<void>();
}

runtime::Task<Result<void>> save_session(Cloud& cloud, SessionLock const& held, TokenPair const& pair) {
  // The service has issued (and, on a refresh, rotated) the tokens already: this run goes on with them
  // whatever the store does, so a desktop without a usable keyring can still be signed in until it closes.
  cache(cloud.state(held), pair);
  auto session_text = json::write(StoredSession::from(pair));
  auto written = co_await store::set(cloud.secrets(), std::string(session_entry), std::move(session_text));
  // An access token stored without its session would never be read; leave the store as it was.
  if (!written) co_return CloudError::Store{written.error()};
  auto access_text = json::write(AccessToken::from(pair));
  (void)co_await store::set(cloud.secrets(), std::string(access_entry), std::move(access_text));
  co_return Result<void>();
}

runtime::Task<Result<void>> clear_session(Cloud& cloud, SessionLock const& held) {
  auto& state = cloud.state(held);
  state.session.reset();
  state.access.reset();
  // Keeps `load_session` from bringing the session back when the delete below fails.
  state.loaded = true;
  // The result is checked only after the second delete, so a failure here does not leave the
  // access entry untried.
  auto removed = co_await store::remove(cloud.secrets(), std::string(session_entry));
  (void)co_await store::remove(cloud.secrets(), std::string(access_entry));
  if (!removed) co_return CloudError::Store{removed.error()};
  co_return Result<void>();
}

runtime::Task<Result<std::optional<AccessToken>>> access_token(Cloud& cloud, std::int64_t min_validity_ms) {
  using Out = Result<std::optional<AccessToken>>;
  // Held until the coroutine returns, so no other lock holder changes the state during the awaits
  // below.
  auto held = co_await lock_session(cloud);
  auto loaded = co_await load_session(cloud, held);
  if (!loaded) co_return loaded.error();
  auto& state = cloud.state(held);
  if (!state.session) co_return Out(std::nullopt);

  std::int64_t now = core::now_unix_ms();
  std::int64_t minimum = std::max<std::int64_t>(min_validity_ms, 0);
  // The subtraction saturates, so an extreme expiry cannot wrap around. With a minimum of 60000, a
  // token with exactly 60000 ms left is returned and one with 59999 is refreshed.
  if (state.access && util::saturating_sub(state.access->access_token_expires_at, now) >= minimum) {
    co_return Out(state.access);
  }
  // Tested after the cached access token, which is still handed out while it lasts even if the
  // refresh token has expired.
  if (now >= state.session->refresh_token_expires_at) {
    (void)co_await clear_session(cloud, held);  // a useless token: a failed delete changes nothing for the caller
    co_return Out(std::nullopt);
  }

  auto request = json_request("POST", api_url(cloud.base(), "v1/auth/refresh"),
                              token_body("refreshToken", state.session->refresh_token));
  auto pair = co_await send_json<TokenPair>(cloud, std::move(request));
  if (!pair) {
    CloudError failure = pair.error();
    auto const* api = failure.get_if<CloudError::Api>();
    // Only a 401 ends the session. Any other failure, such as a lost network or a 500, is returned
    // with the session kept, so a later call can try the refresh again.
    if (api && api->status == 401) {
      (void)co_await clear_session(cloud, held);
      co_return Out(std::nullopt);
    }
    co_return failure;
  }
  // A session that could not be stored is still the one to use for the rest of this run (a restart then signs
  // the user out, which is what the store allows).
  (void)co_await save_session(cloud, held, *pair);
  // This is the new token even when the store failed, because `save_session` fills the cache
  // before it writes.
  co_return Out(state.access);
}

// The token is taken by value because the coroutine may wait for the lock, and a reference could
// outlive the caller's string.
runtime::Task<void> forget_access_token(Cloud& cloud, std::string token) {
  auto held = co_await lock_session(cloud);
  auto& state = cloud.state(held);
  // The session and `loaded` stay as they are, so the next `access_token` call goes to a refresh
  // instead of reading the old entry back.
  if (state.access && state.access->access_token == token) state.access.reset();
}

runtime::Task<Result<std::optional<std::string>>> user_id(Cloud& cloud) {
  using Out = Result<std::optional<std::string>>;
  auto held = co_await lock_session(cloud);
  auto loaded = co_await load_session(cloud, held);
  if (!loaded) co_return loaded.error();
  auto& state = cloud.state(held);
  if (!state.session) co_return Out(std::nullopt);
  // Answered from the session record alone, with no request and no look at the expiry times.
  co_return Out(state.session->user_id);
}

std::string write_access_token(AccessToken const& token) { return json::write(token); }

runtime::Task<Result<DeviceStartResponse>> start_device_sign_in(Cloud& cloud) {
  json::Writer w;
  w.begin_object().key("clientName").string("Corvelle").key("kind").string("device").end_object();
  auto request = json_request("POST", api_url(cloud.base(), "v1/auth/device/start"), w.take());
  co_return co_await send_json<DeviceStartResponse>(cloud, std::move(request));
}

DevicePoll device_poll_plan(DeviceStartResponse const& start, std::int64_t now_unix_ms) {
  DevicePoll plan;
  plan.device_code = start.device_code;
  std::int64_t interval_ms = 0;
  if (__builtin_mul_overflow(std::max<std::int64_t>(start.interval, 0), std::int64_t{1000}, &interval_ms)) {
    interval_ms = 5000;
  }
  // The floor keeps an interval of 0 from polling without a pause. An interval of 5 gives 5000 ms.
  plan.interval = std::chrono::milliseconds(std::max<std::int64_t>(interval_ms, 50));
  // Both steps saturate, so a huge lifetime gives a very late expiry instead of wrapping into the
  // past. With now at 1000000 and 900 s to live, the expiry is 1900000.
  plan.expires_at =
      util::saturating_add(now_unix_ms, util::saturating_mul(std::max<std::int64_t>(start.expires_in, 0), 1000));
  return plan;
}

runtime::Task<SignInOutcome> poll_device_sign_in(Cloud& cloud, DevicePoll plan) {
  using Kind = SignInOutcome::Kind;
  auto interval = plan.interval;
  for (;;) {
    // The service chooses the interval, so it may be huge. The cap of 100 years is about 3.15e18
    // ns, below the 9.22e18 that a signed 64-bit count holds.
    auto wait = std::min(interval, longest_wait);
    if (!co_await runtime::sleep(wait)) co_return ended(Kind::cancelled);
    // Tested after the wait, since the code may have run out during it. A pair that arrives for a
    // request already sent is still accepted.
    if (core::now_unix_ms() >= plan.expires_at) co_return ended(Kind::expired);

    auto request = json_request("POST", api_url(cloud.base(), "v1/auth/device/poll"),
                                token_body("deviceCode", plan.device_code));
    auto pair = co_await send_json<TokenPair>(cloud, std::move(request));
    if (pair) {
      // The lock is taken only once a pair is here, so other session calls are not held up while
      // the user decides.
      auto held = co_await lock_session(cloud);
      auto saved = co_await save_session(cloud, held, *pair);
      auto out = ended(Kind::signed_in);
      out.user_id = pair->user.id;
      if (!saved) out.not_stored = saved.error();
      co_return out;
    }
    CloudError failure = pair.error();
    auto const* api = failure.get_if<CloudError::Api>();
    if (api && api->code == "authorization_pending") continue;
    if (api && api->code == "slow_down") {
      // The longer interval carries over to later rounds: from the default 5000 ms it goes to
      // 10000, then to 15000 after a second slow_down.
      interval = std::chrono::milliseconds(util::saturating_add(interval.count(), plan.slow_down_step.count()));
      continue;
    }
    if (api && api->code == "access_denied") co_return ended(Kind::declined);
    if (api && api->code == "expired_token") co_return ended(Kind::expired);
    // A network that drops for a while (a laptop changing rooms) must not throw away a code the user may be
    // approving right now: the poll is simply lost and the next one goes at the usual time.
    if (failure.is<CloudError::Unreachable>()) continue;
    co_return ended(Kind::failed, std::move(failure));
  }
}

runtime::Task<Result<void>> sign_out(Cloud& cloud) {
  auto held = co_await lock_session(cloud);
  auto loaded = co_await load_session(cloud, held);
  if (!loaded) co_return loaded.error();
  auto& state = cloud.state(held);
  if (state.session) {
    auto request = json_request("POST", api_url(cloud.base(), "v1/auth/logout"),
                                token_body("refreshToken", state.session->refresh_token));
    // The session lock is held during this request, so the time-out also bounds how long other
    // session calls wait.
    request.timeout = cloud.options().sign_out_timeout;
    (void)co_await send(cloud, std::move(request));
  }
  // Runs whatever the service answered, and also without a session, so an unreadable or leftover
  // entry is deleted too.
  co_return co_await clear_session(cloud, held);
}

}  // namespace corvelle::cloud
