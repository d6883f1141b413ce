// The session: loading, the access token with its single-flight refresh, forgetting, the device-code sign-in
// and sign-out, against the fake service with an in-memory secret store.
#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "util/clock.hpp"
#include "kit/cloud_fixture.hpp"
#include "kit/fake_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>

using namespace corvelle;
using namespace std::chrono_literals;
using cloud::CloudError;
using kit::DeviceAnswer;
using kit::FakeService;
using kit::Reply;
using Kind = cloud::SignInOutcome::Kind;
using MemOp = store::MemoryStore::Op;

namespace {

// The largest 64-bit count of milliseconds, used to push the expiry and interval arithmetic to its
// limit.
constexpr auto i64max = std::numeric_limits<std::int64_t>::max();

// Shared ground for the session tests: the fixture's cloud talks to the fake service and keeps its
// entries in memory. A cloud loads the stored session once and then works from its own copy, so a
// test that edits the store after that point has to build another cloud to see the change.
class CloudSession : public kit::CloudFixture {
 protected:
  // The nested result has three outcomes: an error when the state could not be determined, success
  // with an empty optional when nobody is signed in, and success with a token.
  cloud::Result<std::optional<cloud::AccessToken>> token(std::int64_t min_ms) {
    return run(cloud::access_token(*cloud, min_ms));
  }
  // Shortens the common case to one comparable value. An error fails the test here and also gives
  // nullopt, which is the value for being signed out too.
  std::optional<std::string> token_text(std::int64_t min_ms) {
    auto t = token(min_ms);
    EXPECT_TRUE(t) << t.error().text();
    if (!t || !*t) return std::nullopt;
    return (*t)->access_token;
  }
  // Counted from the service's log rather than inside the client, so requests from any cloud that
  // talks to this service are included.
  std::size_t refreshes() const { return service.requests("POST", "/v1/auth/refresh").size(); }
  bool stored(std::string const& entry) const { return memory->entries().count(entry) > 0; }
  // An ASSERT in a helper returns from the helper alone; the calling test is marked as failed but
  // carries on.
  void put(std::string const& entry, std::string const& value) { ASSERT_TRUE(memory->set(entry, value)); }
};

TEST_F(CloudSession, NoStoredSessionMeansNoTokenAndNoRequest) {
  auto t = token(30'000);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  EXPECT_EQ(memory->calls(MemOp::get), 1u);  // session-access is not read without a session
  auto id = run(cloud::user_id(*cloud));
  ASSERT_TRUE(id);
  EXPECT_FALSE(*id);
  // The count is still 1 after a second operation: finding no session is remembered as well, and
  // user_id does not ask the store again.
  EXPECT_EQ(memory->calls(MemOp::get), 1u);  // loaded once per process
  EXPECT_EQ(service.server().request_count(), 0u);
}

TEST_F(CloudSession, UnreadableEntriesCountAsAbsentAndAreKept) {
  struct Case {
    std::string session;
    // The fourth row has an unknown member and the largest possible expiry and still counts as
    // signed in. A missing member or an expiry given as text makes the whole entry count as
    // absent.
    bool signed_in;
  } const cases[] = {
      {"not json", false},
      {R"({"refreshToken":"r","sessionId":"s","userId":"u"})", false},  // a key missing
      {R"({"refreshToken":"r","refreshTokenExpiresAt":"9","sessionId":"s","userId":"u"})", false},
      {R"({"refreshToken":"r","refreshTokenExpiresAt":9223372036854775807,"sessionId":"s","userId":"u","x":1})",
       true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.session);
    // Each row needs its own cloud, since one that has loaded keeps its answer. It can be made
    // before the entries are put because loading waits for the first operation.
    auto fresh = other_cloud({});
    put("session", c.session);
    put("session-access", "garbage");
    auto id = run(cloud::user_id(*fresh));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->has_value(), c.signed_in);
    EXPECT_EQ(memory->entries().at("session"), c.session);  // nothing is deleted
  }
}

TEST_F(CloudSession, AFailedReadIsReportedUntilAReadSucceeds) {
  auto pair = store_session();
  memory->fail(MemOp::get, store::StoreError::failed("the keychain could not be opened"));
  // Asking twice shows that a failed read is not remembered as "signed out": the second call goes
  // back to the store and reports the failure again.
  for (int i = 0; i < 2; ++i) {
    auto t = token(0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "the secret store failed: the keychain could not be opened");
    EXPECT_TRUE(t.error().is<CloudError::Store>());
  }
  memory->fail(MemOp::get, std::nullopt);
  // The same cloud recovers once reads work. It returns the stored access token, so the earlier
  // failures cost neither the session nor a refresh.
  EXPECT_EQ(token_text(0), pair.access_token);
}

TEST_F(CloudSession, AnAccessTokenReadFailureIsIgnored) {
  auto pair = store_session();
  // Only the second read (session-access) fails: a store that fails after the first call.
  class SecondReadFails final : public store::SecretStore {
   public:
    explicit SecondReadFails(std::shared_ptr<store::MemoryStore> m) : m_(std::move(m)) {}
    store::Result<std::optional<std::string>> get(std::string_view e) override {
      // The failure is tied to the entry's name and not to a call count, so it holds however often
      // or in whatever order the entries are read.
      if (e == "session-access") return store::StoreError::failed("the keychain failed");
      return m_->get(e);
    }
    store::Result<void> set(std::string_view e, std::string_view v) override { return m_->set(e, v); }
    store::Result<void> remove(std::string_view e) override { return m_->remove(e); }

   private:
    std::shared_ptr<store::MemoryStore> m_;
  };
  // The wrapper shares the fixture's memory store, so the session put there by store_session is
  // what this cloud finds.
  auto c = kit::make_cloud(rt.executor(), service, std::make_shared<SecondReadFails>(memory));
  auto t = run(cloud::access_token(*c, 0));
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(*t);
  EXPECT_NE((*t)->access_token, pair.access_token);  // no cached token: refreshed
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(CloudSession, ATokenIsHandedOutWhileItLastsLongEnough) {
  // The stored access token lives 29 seconds. That covers the minimum of 20 seconds asked for
  // below but not the later one of 30, so the two requests fall on different sides of the limit.
  service.set_token_lifetimes(29'000, 3'600'000);
  auto pair = store_session();
  EXPECT_EQ(token_text(0), pair.access_token);
  // A negative minimum is accepted and asks no more of the token than 0 does.
  EXPECT_EQ(token_text(-5), pair.access_token);
  EXPECT_EQ(token_text(20'000), pair.access_token);
  EXPECT_EQ(refreshes(), 0u);

  // The new lifetimes apply to sessions issued from here on. The stored token keeps its 29
  // seconds, and its replacement will last an hour.
  service.set_token_lifetimes(3'600'000, 7'200'000);
  auto fresh = token_text(30'000);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, pair.access_token);
  auto log = service.requests("POST", "/v1/auth/refresh");
  ASSERT_EQ(log.size(), 1u);
  // The refresh token travels in the body and is the whole of it. No authorization header goes
  // along, even though an access token is still at hand.
  EXPECT_EQ(log[0].body, R"({"refreshToken":")" + pair.refresh_token + "\"}");
  EXPECT_FALSE(log[0].header("authorization"));
  EXPECT_EQ(log[0].header("content-type"), "application/json");

  // Both entries now hold the new session, in their compact form.
  auto access = json::read<cloud::AccessToken>(memory->entries().at("session-access"));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->access_token, *fresh);
  // Compares the stored text with the writer's own output, so stray spacing or an additional
  // member in the entry would be noticed.
  EXPECT_EQ(memory->entries().at("session-access"), cloud::write_access_token(*access));
  auto session = json::read<cloud::StoredSession>(memory->entries().at("session"));
  ASSERT_TRUE(session);
  // A refresh replaces the refresh token too, while the session id and the user stay. Keeping the
  // old refresh token in the store would leave the next run with a replaced one.
  EXPECT_NE(session->refresh_token, pair.refresh_token);
  EXPECT_EQ(session->session_id, pair.session_id);
  EXPECT_EQ(session->user_id, pair.user.id);
  EXPECT_EQ(memory->entries().at("session").find("\"user\""), std::string::npos);
  EXPECT_EQ(token_text(30'000), fresh);  // cached now
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(CloudSession, ARefusedRefreshSignsOut) {
  // With one second of life left, the request for 30 seconds below has to go through a refresh,
  // which is the step under test.
  service.set_token_lifetimes(1'000, 3'600'000);
  auto pair = store_session();
  service.revoke_refresh(pair.refresh_token);
  auto t = token(30'000);
  // A refusal is a definite answer, so it comes back as success without a token and both entries
  // are removed. A time-out proves nothing about the session and is reported as an error instead.
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  EXPECT_FALSE(stored("session"));
  EXPECT_FALSE(stored("session-access"));
  auto r = run(cloud::get<json::Value>(*cloud, "v1/me/library"));
  ASSERT_FALSE(r);
  // Once signed out, a call for the account fails before anything is sent: the library request is
  // missing from the log and the refresh count stays at 1.
  EXPECT_TRUE(r.error().is<CloudError::SignedOut>());
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(service.requests("GET", "/v1/me/library").size(), 0u);
}

TEST_F(CloudSession, ARefreshThatTimesOutKeepsTheSession) {
  auto quick = other_cloud({.request_timeout = 300ms});
  service.set_token_lifetimes(1'000, 3'600'000);
  store_session();
  auto before = memory->entries();
  Reply slow = FakeService::error(500, "late", "late");
  // Three seconds is ten times the 300 ms allowed by this cloud, so the request times out before
  // the scripted 500 can arrive and be taken for an answer.
  slow.delay_before_headers = 3s;
  service.script("POST", "/v1/auth/refresh", slow);
  auto t = run(cloud::access_token(*quick, 30'000));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "Corvelle could not be reached (it took too long to answer).");
  EXPECT_EQ(memory->entries(), before);
  // The scripted reply served one request, so this attempt meets the service's normal refresh. It
  // succeeds with the session that the time-out left in place.
  auto again = run(cloud::access_token(*quick, 30'000));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again);
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(CloudSession, AnExpiredRefreshTokenSignsOutWithoutAsking) {
  // Both expiries are a second or two after the start of 1970, so neither token can be used. The
  // refresh token's own expiry settles the matter locally, which is why no request is expected.
  put("session", R"({"refreshToken":"r","refreshTokenExpiresAt":1000,"sessionId":"s","userId":"u"})");
  put("session-access", R"({"accessToken":"a","accessTokenExpiresAt":2000})");
  auto t = token(0);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  EXPECT_TRUE(memory->entries().empty());
  EXPECT_EQ(service.server().request_count(), 0u);
}

TEST_F(CloudSession, ExtremeExpiriesDoNotOverflow) {
  // An access token "expiring" at the earliest time: its remaining validity saturates instead of wrapping.
  put("session", R"({"refreshToken":"r","refreshTokenExpiresAt":9223372036854775807,"sessionId":"s","userId":"u"})");
  // Subtracting the current time from the smallest 64-bit value would go below the range. A
  // wrapped result would be a huge positive number, and the token would look valid for ages.
  put("session-access", R"({"accessToken":"a","accessTokenExpiresAt":-9223372036854775808})");
  // The 503 makes the attempt visible: its message comes back as the error text, which shows that
  // the token was judged too short-lived and a refresh was tried.
  service.script("POST", "/v1/auth/refresh", FakeService::error(503, "down", "Down."));
  auto t = token(i64max);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "Down.");
  EXPECT_EQ(refreshes(), 1u);

  // A token valid until the end of time satisfies any minimum.
  auto c = other_cloud({});
  put("session-access", R"({"accessToken":"forever","accessTokenExpiresAt":9223372036854775807})");
  // The minimum is 4611686018427387904 ms, about half of the largest value. Subtracting the
  // present time from the token's expiry still leaves far more than that, so no refresh is needed.
  auto forever = run(cloud::access_token(*c, std::int64_t{1} << 62));
  ASSERT_TRUE(forever);
  ASSERT_TRUE(*forever);
  EXPECT_EQ((*forever)->access_token, "forever");
}

TEST_F(CloudSession, ConcurrentCallersShareOneRefresh) {
  service.set_token_lifetimes(1'000, 3'600'000);
  auto pair = store_session();
  service.set_token_lifetimes(3'600'000, 7'200'000);
  service.script(
      "POST", "/v1/auth/refresh",
      [this](kit::RecordedRequest const&) {
        // The handler issues a real session, so the tokens it returns are ones the service knows.
        // It replaces the normal answer for one request; another refresh would reach the normal
        // handler and still be counted.
        auto p = service.issue_session();
        Reply r = Reply::json(200, "{\"accessToken\":\"" + p.access_token +
                                       "\",\"accessTokenExpiresAt\":" + std::to_string(p.access_token_expires_at) +
                                       ",\"refreshToken\":\"" + p.refresh_token + "\",\"refreshTokenExpiresAt\":" +
                                       std::to_string(p.refresh_token_expires_at) + ",\"sessionId\":\"s\",\"user\":" +
                                       "{\"id\":\"" + p.user.id + "\"}}");
        // Holds the first refresh open for 300 ms, giving the second caller time to arrive while
        // it is under way. With an instant answer the calls might not overlap.
        r.delay_before_headers = 300ms;
        return r;
      },
      1);
  auto ask = [this] {
    return runtime::block_on(rt, cloud::access_token(*cloud, 30'000));
  };
  // std::launch::async forces a thread for each call. The default policy may put the work off
  // until get(), and the two calls would then run one after the other.
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ((*ra)->access_token, (*rb)->access_token);
  EXPECT_NE((*ra)->access_token, pair.access_token);
  // Both callers hold the same new token after a single request. A second refresh would show up in
  // this count even if it had succeeded.
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(CloudSession, ForgettingDropsOnlyTheSameToken) {
  auto pair = store_session();
  // Forgetting names the token that was found bad. This one differs from the cached token, so
  // nothing happens and no refresh follows.
  run(cloud::forget_access_token(*cloud, "another token"));
  EXPECT_EQ(token_text(0), pair.access_token);
  EXPECT_EQ(refreshes(), 0u);
  auto before = memory->entries();
  run(cloud::forget_access_token(*cloud, pair.access_token));
  EXPECT_EQ(memory->entries(), before);  // the entry is not touched
  // The store still holds the forgotten token, yet the call refreshes: once loaded, the cloud goes
  // by its memory and does not pick the old entry up again.
  auto fresh = token_text(0);
  EXPECT_NE(fresh, pair.access_token);
  EXPECT_EQ(refreshes(), 1u);
  // A slow caller may complain about the old token after another has already replaced it.
  // Comparing the values keeps that late complaint from discarding the good token.
  run(cloud::forget_access_token(*cloud, pair.access_token));  // already replaced: stays
  EXPECT_EQ(token_text(0), fresh);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(CloudSession, UserId) {
  store_session("01HSOMEONE0000000000000000");
  auto id = run(cloud::user_id(*cloud));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "01HSOMEONE0000000000000000");
}

// ---- device-code sign-in ----

TEST_F(CloudSession, StartSendsTheFixedBodyWithoutToken) {
  // Signing in first gives the missing authorization header below its meaning: a token is
  // available, and the start request leaves it out all the same.
  store_session();
  auto start = run(cloud::start_device_sign_in(*cloud));
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->user_code, "WDJB-MJHT");
  auto log = service.requests("POST", "/v1/auth/device/start");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"clientName":"Corvelle","kind":"device"})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_FALSE(log[0].header("authorization"));
}

TEST(DevicePollPlan, IntervalAndExpiry) {
  // Seconds become milliseconds with a floor of 50 for the interval, so 5 gives 5000 and both 0
  // and -3 give 50. The expiry is now plus the lifetime: 1000 + 600 * 1000 = 601000, and a
  // negative lifetime counts as 0. An interval too large to multiply by 1000 falls back to 5000
  // ms, while an expiry out of range stops at the largest value. The last row is the largest
  // interval that still fits.
  struct Case {
    std::int64_t interval, expires_in, now;
    std::int64_t want_interval_ms, want_expiry;
  } const cases[] = {
      {5, 600, 1'000, 5'000, 601'000},
      {0, 0, 1'000, 50, 1'000},
      {-3, -10, 1'000, 50, 1'000},
      {i64max, i64max, 1'000, 5'000, i64max},              // too large to count in ms
      {i64max / 1000 + 1, 1, i64max - 10, 5'000, i64max},  // just past the limit; now + ms saturates
      {i64max / 1000, 0, 0, (i64max / 1000) * 1000, 0},
  };
  for (auto const& c : cases) {
    cloud::DeviceStartResponse start;
    start.device_code = "d";
    start.interval = c.interval;
    start.expires_in = c.expires_in;
    auto plan = cloud::device_poll_plan(start, c.now);
    EXPECT_EQ(plan.interval.count(), c.want_interval_ms) << c.interval;
    EXPECT_EQ(plan.expires_at, c.want_expiry) << c.expires_in;
    EXPECT_EQ(plan.device_code, "d");
  }
}

// Adds the whole sign-in sequence to the session fixture: plan the service's answers, start,
// derive the polling plan, poll. The operations go through the cloud member, so a test that needs
// another store or time-out replaces it before calling sign_in.
class DeviceSignIn : public CloudSession {
 protected:
  // The answers are used up one per poll, and the code is approved once they run out, so an empty
  // list means approval at the first poll. step replaces the plan's own increase after a slow_down
  // answer, which lets a test keep its waits short.
  cloud::SignInOutcome sign_in(std::vector<DeviceAnswer> answers, std::chrono::milliseconds step = 5000ms) {
    service.plan_device(std::move(answers));
    auto start = run(cloud::start_device_sign_in(*cloud));
    EXPECT_TRUE(start);
    auto plan = cloud::device_poll_plan(*start, core::now_unix_ms());
    plan.slow_down_step = step;
    return run(cloud::poll_device_sign_in(*cloud, plan));
  }
  std::size_t polls() const { return service.requests("POST", "/v1/auth/device/poll").size(); }
};

TEST_F(DeviceSignIn, Outcomes) {
  struct Case {
    std::string name;
    std::vector<DeviceAnswer> answers;
    Kind kind;
    std::size_t polls;
  };
  // The poll counts follow from the list: two pending answers plus the approval after them make
  // three. A denied or expired answer ends the sign-in at once, so its count is the length of the
  // list.
  std::vector<Case> const cases = {
      {"approved at once", {}, Kind::signed_in, 1},
      {"pending twice", {DeviceAnswer::pending, DeviceAnswer::pending}, Kind::signed_in, 3},
      {"declined", {DeviceAnswer::pending, DeviceAnswer::denied}, Kind::declined, 2},
      {"expired token", {DeviceAnswer::expired}, Kind::expired, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one service, and without clearing its log the polls of earlier rows would be
    // added to this one.
    service.clear_log();
    auto out = sign_in(c.answers);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(polls(), c.polls);
    // Declined and expired are ordinary endings with their own kind. The error stays empty for
    // them and is kept for kind failed.
    EXPECT_FALSE(out.error);
    if (c.kind == Kind::signed_in) {
      EXPECT_EQ(out.user_id, kit::FakeServiceOptions{}.user_id);
      auto log = service.requests("POST", "/v1/auth/device/poll");
      auto code = log[0].body;
      // rfind with position 0 can match at the start alone, which makes it a prefix test. The rest
      // of the device code is left open.
      EXPECT_EQ(code.rfind(R"({"deviceCode":"dev-)", 0), 0u) << code;
      EXPECT_FALSE(log[0].header("authorization"));
      EXPECT_FALSE(out.not_stored);
      ASSERT_TRUE(stored("session"));
      ASSERT_TRUE(stored("session-access"));
      auto id = run(cloud::user_id(*cloud));
      EXPECT_EQ(*id, out.user_id);
    }
  }
}

TEST_F(DeviceSignIn, OtherFailuresEndTheSignInWithoutRepeating) {
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  };
  // The texts are compared as prefixes because the last one ends at an opening bracket, with
  // details after it that the test does not fix.
  std::vector<Case> const cases = {
      {"other code", FakeService::error(400, "invalid_grant", "Unknown code."), "Unknown code."},
      {"html", FakeService::html(502, "<p>bad gateway</p>"), "Corvelle answered 502: <p>bad gateway</p>"},
      {"not a pair", Reply::json(200, "{}"), "Corvelle answered 200 with something unexpected ("},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_log();
    service.script("POST", "/v1/auth/device/poll", c.reply);
    // The empty list would approve a second poll. Repeating after the scripted failure would thus
    // end in a sign-in with two polls, and both checks below would notice.
    auto out = sign_in({});
    EXPECT_EQ(out.kind, Kind::failed);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text().rfind(c.text, 0), 0u) << out.error->text();
    EXPECT_EQ(polls(), 1u);
    EXPECT_FALSE(stored("session"));
  }
}

TEST_F(DeviceSignIn, PollsThatCannotReachTheServiceAreDroppedUntilAnAnswerOrTheExpiry) {
  // Three polls lost in three ways (reset, closed, too slow for the request's time-out), then the code
  // approved: signed in, each lost poll followed by the next one after the same interval.
  cloud = other_cloud({.request_timeout = 300ms});
  Reply reset;
  reset.no_reply = true;
  reset.cut = Reply::Cut::reset;
  Reply closed;
  closed.no_reply = true;
  Reply slow = Reply::json(200, "{}");
  slow.delay_before_headers = 2s;
  // Guards lost, which the handlers fill while the test is waiting in run.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> lost;
  for (auto const& r : {reset, closed, slow}) {
    // The reply is captured by value because the loop variable is gone when the handler runs. mu
    // and lost are captured by reference and have to outlive the polling.
    service.script("POST", "/v1/auth/device/poll", kit::Handler([r, &mu, &lost](kit::RecordedRequest const&) {
                     std::lock_guard lk(mu);
                     lost.push_back(std::chrono::steady_clock::now());
                     return r;
                   }),
                   1);
  }
  service.plan_device({});
  auto start = run(cloud::start_device_sign_in(*cloud));
  ASSERT_TRUE(start);
  auto plan = cloud::device_poll_plan(*start, core::now_unix_ms());
  // A longer interval than the plan's own makes the gaps between polls easy to measure. It applies
  // after a lost poll just as after a pending answer.
  plan.interval = 200ms;
  auto out = run(cloud::poll_device_sign_in(*cloud, plan));
  ASSERT_EQ(out.kind, Kind::signed_in) << (out.error ? out.error->text() : "");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.user_id, kit::FakeServiceOptions{}.user_id);
  // Three lost polls and the one that was approved. No scripts are left over, so each kind of loss
  // really took place.
  EXPECT_EQ(polls(), 4u);
  EXPECT_EQ(service.scripts_left(), 0u);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(lost.size(), 3u);
    // Only lower bounds are checked, since a busy machine can stretch a wait but not shorten it.
    // The approved poll does not go through these handlers, so its time is not recorded.
    EXPECT_GE(lost[1] - lost[0], 200ms);
    EXPECT_GE(lost[2] - lost[1], 200ms);
  }
  EXPECT_TRUE(stored("session"));
  auto id = run(cloud::user_id(*cloud));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, out.user_id);

  // Down for the code's whole life: no failure, the sign-in ends as not approved in time at the expiry.
  service.clear_log();
  // Half a second at 50 ms per wait has room for about ten polls, so 1000 resets cannot run out
  // and let an approval through.
  service.script("POST", "/v1/auth/device/poll", reset, 1000);
  plan.interval = 50ms;
  plan.expires_at = core::now_unix_ms() + 500;
  out = run(cloud::poll_device_sign_in(*cloud, plan));
  EXPECT_EQ(out.kind, Kind::expired);
  EXPECT_FALSE(out.error);
  // At least two polls show that the loop went on after the first loss instead of sitting idle
  // until the expiry.
  EXPECT_GE(polls(), 2u);
}

TEST_F(DeviceSignIn, SlowDownLengthensEveryLaterWait) {
  auto begin = std::chrono::steady_clock::now();
  auto out = sign_in({DeviceAnswer::slow_down, DeviceAnswer::pending, DeviceAnswer::approve}, 400ms);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(out.kind, Kind::signed_in);
  EXPECT_EQ(polls(), 3u);
  // The first wait is the 50 ms interval. slow_down adds 400 ms, and the result holds for both
  // later waits: 50 + 450 + 450 = 950 ms. If the increase applied to one wait only, the total
  // could be as low as 550 ms.
  EXPECT_GE(took, 50ms + 450ms + 450ms);
}

TEST_F(DeviceSignIn, ThePassedExpiryStopsWithoutARequest) {
  cloud::DevicePoll plan;
  plan.device_code = "dev-x";
  plan.interval = 50ms;
  // The expiry is already reached when polling begins. The device code is made up, which does no
  // harm because no request carries it.
  plan.expires_at = core::now_unix_ms();
  auto out = run(cloud::poll_device_sign_in(*cloud, plan));
  EXPECT_EQ(out.kind, Kind::expired);
  EXPECT_EQ(polls(), 0u);

  // Pending answers go on only until the expiry.
  service.plan_device(std::vector<DeviceAnswer>(1000, DeviceAnswer::pending));
  auto start = run(cloud::start_device_sign_in(*cloud));
  ASSERT_TRUE(start);
  plan = cloud::device_poll_plan(*start, core::now_unix_ms());
  // 400 ms divided into waits of 50 ms leaves room for at most eight polls, the upper bound below.
  // The thousand pending answers ensure that approval cannot end the loop first.
  plan.expires_at = core::now_unix_ms() + 400;
  out = run(cloud::poll_device_sign_in(*cloud, plan));
  EXPECT_EQ(out.kind, Kind::expired);
  EXPECT_GE(polls(), 1u);
  EXPECT_LE(polls(), 8u);
}

// A store that refuses writes of one entry, the others going to memory.
class RefusesOneEntry final : public store::SecretStore {
 public:
  // The entry's name decides which half of the session is refused: "session" for the refresh
  // token, "session-access" for the access token. The two cases are handled differently, so both
  // are tested.
  RefusesOneEntry(std::shared_ptr<store::MemoryStore> m, std::string entry) : m_(std::move(m)), entry_(std::move(entry)) {}
  // Reads of the refused entry still work, so the trouble stays hidden until the cloud tries to
  // write or delete.
  store::Result<std::optional<std::string>> get(std::string_view e) override { return m_->get(e); }
  store::Result<void> set(std::string_view e, std::string_view v) override {
    if (e == entry_) return store::StoreError::failed("the keychain reported a failure");
    return m_->set(e, v);
  }
  store::Result<void> remove(std::string_view e) override {
    // Deletes are refused along with writes, which the sign-out test at the end relies on.
    if (e == entry_) return store::StoreError::failed("the keychain reported a failure");
    return m_->remove(e);
  }

 private:
  std::shared_ptr<store::MemoryStore> m_;
  std::string entry_;
};

TEST_F(DeviceSignIn, ASessionThatCannotBeStoredHoldsForThisRun) {
  // sign_in and the later calls use the cloud member, so it is swapped before the first of them.
  // The wrapper still writes other entries to memory, where the test can look for them.
  cloud = kit::make_cloud(rt.executor(), service, std::make_shared<RefusesOneEntry>(memory, "session"));
  service.set_token_lifetimes(60'000, 3'600'000);
  auto out = sign_in({});
  ASSERT_EQ(out.kind, Kind::signed_in) << (out.error ? out.error->text() : "");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.user_id, kit::FakeServiceOptions{}.user_id);
  // The outcome is a sign-in with a remark: error stays empty, and not_stored carries the reason
  // why the session will be gone after a restart. A caller that looks at error alone would miss
  // it.
  ASSERT_TRUE(out.not_stored);
  EXPECT_TRUE(out.not_stored->is<CloudError::Store>());
  EXPECT_EQ(out.not_stored->text(), "the secret store failed: the keychain reported a failure");
  EXPECT_TRUE(memory->entries().empty());  // session-access is not written alone

  // The rest of the run uses the session from memory: the user, the access token, its refresh with the refresh
  // token the sign-in gave (which the store never held), and the calls made for the account.
  auto id = run(cloud::user_id(*cloud));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, out.user_id);
  auto first = token_text(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(refreshes(), 0u);
  // Two minutes is more than the 60 seconds a token gets, so even the refreshed one falls short.
  // It is handed out regardless; treating the minimum as a strict condition would lead to one
  // refresh after another.
  auto second = token_text(120'000);  // longer than the token lives: refreshed
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(refreshes(), 1u);
  auto library = run(cloud::library(*cloud));
  EXPECT_TRUE(library) << library.error().text();
  // The refresh produced a new session, and that was not written in part either: the store stays
  // empty as long as the session entry is refused.
  EXPECT_TRUE(memory->entries().empty());

  // After a restart nothing is signed in.
  auto later = other_cloud({});
  auto none = run(cloud::user_id(*later));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DeviceSignIn, AnAccessTokenThatCannotBeStoredIsNotReported) {
  cloud = kit::make_cloud(rt.executor(), service, std::make_shared<RefusesOneEntry>(memory, "session-access"));
  auto out = sign_in({});
  EXPECT_EQ(out.kind, Kind::signed_in);
  // Losing this entry costs no more than a refresh after the next start, because the stored
  // refresh token can fetch a new access token. The sign-in therefore counts as fully stored.
  EXPECT_FALSE(out.not_stored);
  EXPECT_TRUE(stored("session"));
  EXPECT_FALSE(stored("session-access"));
  auto t = run(cloud::access_token(*cloud, 0));
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 0u);  // the cached token serves
}

// ---- sign-out ----

TEST_F(CloudSession, SignOutTellsTheServiceAndForgetsTheSession) {
  auto pair = store_session();
  auto r = run(cloud::sign_out(*cloud));
  ASSERT_TRUE(r) << r.error().text();
  auto log = service.requests("POST", "/v1/auth/logout");
  ASSERT_EQ(log.size(), 1u);
  // Sign-out identifies the session by its refresh token, so it needs no valid access token and
  // does not send one.
  EXPECT_EQ(log[0].body, R"({"refreshToken":")" + pair.refresh_token + "\"}");
  EXPECT_FALSE(log[0].header("authorization"));
  // Checked at the service as well, since clearing the local entries alone would leave the refresh
  // token usable.
  EXPECT_FALSE(service.refresh_valid(pair.refresh_token));
  EXPECT_TRUE(memory->entries().empty());
  auto t = token(0);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
}

TEST_F(CloudSession, SignOutWhileTheServiceIsUnreachableStillForgets) {
  store_session();
  Reply reset;
  reset.no_reply = true;
  reset.cut = Reply::Cut::reset;
  // The connection is reset instead of answered. Sign-out has to succeed anyway, or a user without
  // a network could not remove the session from the device.
  service.script("POST", "/v1/auth/logout", reset);
  auto r = run(cloud::sign_out(*cloud));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(service.requests("POST", "/v1/auth/logout").size(), 1u);  // sent once, not resent
  EXPECT_TRUE(memory->entries().empty());
}

TEST_F(CloudSession, SignOutWaitsNoLongerThanItsTimeOut) {
  // Sign-out has its own time-out, and it alone is set here; the time-out for ordinary requests
  // keeps its default.
  auto quick = other_cloud({.sign_out_timeout = 300ms});
  store_session();
  Reply slow;
  slow.status = 204;
  slow.delay_before_headers = 5s;
  service.script("POST", "/v1/auth/logout", slow);
  auto begin = std::chrono::steady_clock::now();
  auto r = run(cloud::sign_out(*quick));
  EXPECT_TRUE(r);
  // The bound lies between the 300 ms time-out and the 5 s delay of the reply: wide enough for a
  // slow machine, yet out of reach if the reply were awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(memory->entries().empty());
}

TEST_F(CloudSession, SignOutWithAnUnreadableStoreChangesNothing) {
  store_session();
  memory->fail(MemOp::get, store::StoreError::failed("the keychain could not be opened"));
  auto r = run(cloud::sign_out(*cloud));
  // Without the stored refresh token there is nothing to tell the service, so sign-out gives up
  // before sending or deleting anything. Both entries remain for a later attempt.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CloudError::Store>());
  EXPECT_EQ(service.server().request_count(), 0u);
  EXPECT_EQ(memory->entries().size(), 2u);
}

TEST_F(CloudSession, SignOutThatCannotDeleteTheRefreshTokenSaysSo) {
  auto pair = store_session();
  memory->fail(MemOp::remove, store::StoreError::failed("the keychain reported a failure"));
  auto r = run(cloud::sign_out(*cloud));
  // The caller has to learn of this because the session entry would sign the user in again at the
  // next start.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CloudError::Store>());
  EXPECT_EQ(r.error().text(), "the secret store failed: the keychain reported a failure");
  EXPECT_TRUE(stored("session"));  // the token is still there, and the caller was told
  // The session is gone from memory all the same.
  auto t = token(0);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  // The service was told before the delete failed, so a failed sign-out may still have ended the
  // session on its side.
  EXPECT_EQ(service.requests("POST", "/v1/auth/logout").size(), 1u);

  // Once the store works again, signing out again is possible and succeeds.
  memory->fail(MemOp::remove, std::nullopt);
  // The first cloud already dropped its session from memory, so a new one is needed to load the
  // leftover entry and have something to sign out.
  auto fresh = other_cloud({});
  auto again = run(cloud::sign_out(*fresh));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(memory->entries().empty());
}

TEST_F(CloudSession, AFailedDeleteOfTheAccessTokenAloneIsNotReported) {
  // The session goes into the shared memory store first. The cloud made on the next line has
  // loaded nothing yet and finds it through the wrapper.
  store_session();
  cloud = kit::make_cloud(rt.executor(), service, std::make_shared<RefusesOneEntry>(memory, "session-access"));
  auto r = run(cloud::sign_out(*cloud));
  // Success, although session-access is left behind. That entry is not read without a session, so
  // it cannot sign the user in again.
  EXPECT_TRUE(r);
  EXPECT_FALSE(stored("session"));
}

}  // namespace
