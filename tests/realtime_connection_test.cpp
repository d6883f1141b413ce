// One realtime connection against the fake realtime service and the fake Corvelle service: what goes over the
// wire, every way a connection ends, the keep-alive, the account check, the wake-up throttle, and TLS against
// the built-in roots.
#include "kit/fake_realtime.hpp"
#include "kit/realtime_agent.hpp"
#include "kit/test_ca.hpp"
#include "realtime/address.hpp"
#include "realtime/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

using namespace corvelle;
using namespace std::chrono_literals;
using kit::show;
using realtime::ConnectionEnd;

namespace {

const std::string user = "01HUSER0000000000000000000";
const std::string channel = "private-user-" + user;

realtime::RealtimeTimings short_timings() {
  realtime::RealtimeTimings t;
  t.open = 2s;
  t.greeting = 500ms;
  t.confirm = 700ms;
  t.account_check = 60s;
  t.pong_wait = 500ms;
  t.wake_gap = 1s;
  t.close_limit = 500ms;
  t.activity_floor = 300ms;
  t.activity_ceiling = 60s;
  return t;
}

class RealtimeConnection : public ::testing::Test {
 protected:
  kit::AgentFixture f{kit::AgentFixtureOptions{.stepped = false}};

  std::string url_for(kit::FakeRealtime const& rt, std::string key = {}) {
    return *realtime::connect_url({key.empty() ? rt.key() : key, rt.ws_url()}, "1.4.0");
  }

  std::future<ConnectionEnd> start(std::string url, realtime::ConnectionSettings settings) {
    auto a = f.agent();
    auto task = realtime::run_connection(std::move(url), user, f.t.core_ptr(), f.host, a->realtime, a,
                                         std::move(settings));
    return boost::asio::co_spawn(runtime::task_executor(f.t.rt().executor()), std::move(task),
                                 boost::asio::use_future);
  }

  ConnectionEnd finish(std::future<ConnectionEnd>& end, std::chrono::seconds deadline = 15s) {
    if (end.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "the connection did not end";
      f.agent()->realtime->reconnect.notify();
      return end.get();
    }
    return end.get();
  }

  realtime::ConnectionSettings settings(realtime::RealtimeTimings t = short_timings()) {
    realtime::ConnectionSettings s;
    s.timings = t;
    return s;
  }
};

}  // namespace

// The whole sequence as the peers see it: a bare upgrade, the signing request, the subscription frame byte for
// byte, the confirmation raising `live` with one log line and one wake-up, and a close frame without status.
TEST_F(RealtimeConnection, SubscribesAndGoesLive) {
  f.sign_in();
  kit::FakeRealtime rt;
  kit::WakeCounter wakes(f, f.agent());
  auto end = start(url_for(rt), settings());
  ASSERT_TRUE(rt.wait_subscribed(1));
  ASSERT_TRUE(wakes.wait_for(1));
  EXPECT_TRUE(f.agent()->realtime->live.load());
  EXPECT_EQ(f.host->logs(), std::vector<std::string>{"realtime: listening for news of this account"});

  f.agent()->realtime->reconnect.notify();
  EXPECT_EQ(show(finish(end)), "Restart ");
  ASSERT_TRUE(rt.wait_closed());

  auto requests = rt.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/app/app-key?protocol=7&client=corvelle-desktop&version=1.4.0&flash=false");
  std::vector<std::string> names;
  for (auto const& [name, value] : requests[0].headers) {
    std::string lower = name;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                             "upgrade"}));

  auto signing = f.service.requests("POST", "/v1/me/realtime/auth");
  ASSERT_EQ(signing.size(), 1u);
  EXPECT_EQ(signing[0].body, R"({"socketId":"1000.4242","channelNames":[")" + channel + R"("]})");
  auto frames = rt.frames();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, R"({"data":{"auth":"sig:1000.4242","channel":")" + channel +
                                R"("},"event":"pusher:subscribe"})");
}

// Every way a connection ends, each from a real peer doing it.
TEST_F(RealtimeConnection, EndsAsThePeerMakesIt) {
  f.sign_in();
  using Plan = kit::RealtimePlan;
  struct Case {
    const char* what;
    Plan plan;
    // What the test does once the subscription is confirmed (nothing when it never is).
    std::function<void(kit::FakeRealtime&)> then;
    std::string want;
    bool answer_pings = true;
    std::string key;  // the key in the address; empty: the right one
  };
  auto plan = [](auto change) {
    Plan p;
    change(p);
    return p;
  };
  const std::string big(70000, 'x');
  std::vector<Case> cases = {
      {"upgrade refused", plan([](Plan& p) { p.upgrade = Plan::Upgrade::refuse; p.refuse_status = 503; }), nullptr,
       "Retry the service could not be reached (the service answered 503)", true, {}},
      {"no greeting", plan([](Plan& p) { p.greet = false; }), nullptr, "Retry the service said nothing", true, {}},
      {"a greeting without a socket id, then nothing",
       plan([](Plan& p) {
         p.greet = false;
         p.before_greeting = {R"({"event":"pusher:connection_established","data":{"activity_timeout":30}})"};
       }),
       nullptr, "Retry the service said nothing", true, {}},
      {"an error instead of the greeting",
       plan([](Plan& p) {
         p.greet = false;
         p.before_greeting = {R"({"event":"pusher:error","data":{"code":4100,"message":"Over capacity"}})"};
       }),
       nullptr, "Retry the service refused (4100 Over capacity)", true, {}},
      {"an unknown key", Plan{}, nullptr, "Pause the service refused (4001 App key not found)", true, "other-key"},
      {"subscription refused", plan([](Plan& p) { p.on_subscribe = Plan::Subscribe::refuse; }), nullptr,
       "Pause the service refused the subscription", true, {}},
      {"never confirmed", plan([](Plan& p) { p.on_subscribe = Plan::Subscribe::silent; }), nullptr,
       "Retry the subscription was never confirmed", true, {}},
      {"error 4000", Plan{}, [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"code":4000}})"); },
       "Pause the service refused (4000)", true, {}},
      {"error 4099", Plan{}, [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"code":4099,"message":"x"}})"); },
       "Pause the service refused (4099 x)", true, {}},
      {"error 4100", Plan{}, [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"code":4100}})"); },
       "Retry the service refused (4100)", true, {}},
      {"error 4199", Plan{}, [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"code":4199}})"); },
       "Retry the service refused (4199)", true, {}},
      {"error 4200", Plan{}, [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"code":4200}})"); },
       "Retry the service refused (4200)", true, {}},
      {"error 4299", Plan{}, [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"code":4299}})"); },
       "Retry the service refused (4299)", true, {}},
      {"error without a code", Plan{},
       [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:error","data":{"message":"no"}})"); },
       "Retry the service refused", true, {}},
      {"close 1000", Plan{}, [](kit::FakeRealtime& r) { r.close_all(1000); }, "Retry the service closed the connection", true, {}},
      {"close 4001", Plan{}, [](kit::FakeRealtime& r) { r.close_all(4001, "Go away"); },
       "Retry the service closed the connection", true, {}},
      {"close 4200", Plan{}, [](kit::FakeRealtime& r) { r.close_all(4200); }, "Retry the service closed the connection", true, {}},
      {"end of stream", Plan{}, [](kit::FakeRealtime& r) { r.drop_all(); }, "Retry the service closed the connection", true, {}},
      {"reset", Plan{}, [](kit::FakeRealtime& r) { r.reset_all(); }, "Retry connection reset by peer", true, {}},
      {"a message over the limit", Plan{}, [big](kit::FakeRealtime& r) { r.send_text(big); },
       "Retry the WebSocket failed", true, {}},
      {"pongs that never come", plan([](Plan& p) { p.activity_timeout = "0"; }), [](kit::FakeRealtime&) {},
       "Retry the service stopped answering", false, {}},
      {"a subscription error after the confirmation", Plan{},
       [](kit::FakeRealtime& r) { r.send_text(R"({"event":"pusher:subscription_error","channel":"other"})"); },
       "Pause the service refused the subscription", true, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit::FakeRealtimeOptions ro;
    ro.answer_pings = c.answer_pings;
    kit::FakeRealtime rt(ro);
    rt.plan(c.plan);
    auto end = start(url_for(rt, c.key), settings());
    if (c.then) {
      ASSERT_TRUE(rt.wait_subscribed(1));
      c.then(rt);
    }
    EXPECT_EQ(show(finish(end)), c.want);
    EXPECT_FALSE(f.agent()->realtime->reconnect.try_take());
  }
}

// Ends that come from elsewhere than the realtime peer: the opening's time limit, a refused port, the signing
// request, the account check and the reconnect notification.
TEST_F(RealtimeConnection, EndsFromTheAccountAndTheSigning) {
  auto pair = f.sign_in();
  {
    SCOPED_TRACE("stalled upgrade");
    kit::FakeRealtime rt;
    kit::RealtimePlan p;
    p.upgrade = kit::RealtimePlan::Upgrade::stall;
    rt.plan(p);
    auto t = short_timings();
    t.open = 400ms;
    auto end = start(url_for(rt), settings(t));
    EXPECT_EQ(show(finish(end)), "Retry the service did not answer in time");
  }
  {
    SCOPED_TRACE("nothing listens");
    std::string url;
    {
      kit::FakeRealtime gone;
      url = url_for(gone);
    }
    auto end = start(url, settings());
    EXPECT_EQ(show(finish(end)), "Retry the service could not be reached (connection refused)");
  }
  kit::FakeRealtime rt;
  {
    SCOPED_TRACE("signing fails");
    f.service.script("POST", "/v1/me/realtime/auth", kit::FakeService::error(500, "down", "The service is down."));
    auto end = start(url_for(rt), settings());
    EXPECT_EQ(show(finish(end)), "Retry the subscription was not signed (The service is down.)");
  }
  {
    SCOPED_TRACE("another channel signed");
    f.service.script("POST", "/v1/me/realtime/auth", kit::Reply::json(200, R"({"auth":{"private-user-other":"k:1"}})"));
    auto end = start(url_for(rt), settings());
    EXPECT_EQ(show(finish(end)), "Pause Corvelle did not sign this account's channel");
  }
  {
    SCOPED_TRACE("another user signs in");
    auto t = short_timings();
    t.account_check = 300ms;
    auto end = start(url_for(rt), settings(t));
    ASSERT_TRUE(rt.wait_subscribed(rt.subscriptions() + 1));
    // Still the same user at the first checks: the connection stays.
    EXPECT_EQ(end.wait_for(800ms), std::future_status::timeout);
    ASSERT_TRUE(kit::save_session(f, f.service.issue_session(std::string("01HOTHER000000000000000000"))));
    EXPECT_EQ(show(finish(end)), "Restart ");
  }
  {
    SCOPED_TRACE("signed out before the signing");
    ASSERT_TRUE(kit::clear_session(f));
    auto end = start(url_for(rt), settings());
    EXPECT_EQ(show(finish(end)), "Restart ");
  }
  (void)pair;
}

// Keep-alive: silence gets a ping, an answer (or any frame) keeps the connection; the service's own pings are
// answered; nothing arrives before the confirmation that wakes anybody.
TEST_F(RealtimeConnection, PingsAfterSilenceAndAnswersPings) {
  f.sign_in();
  kit::FakeRealtime rt;
  kit::RealtimePlan p;
  p.activity_timeout = "0";  // held at the floor: 300 ms
  rt.plan(p);
  auto end = start(url_for(rt), settings());
  ASSERT_TRUE(rt.wait_subscribed(1));
  ASSERT_TRUE(rt.wait_frame(R"({"event":"pusher:ping","data":{}})"));
  rt.send_text(R"({"event":"pusher:ping","data":{}})");
  ASSERT_TRUE(rt.wait_frame(R"({"event":"pusher:pong","data":{}})"));
  // Pongs keep coming back from the fake: the connection outlives several keep-alive periods.
  EXPECT_EQ(end.wait_for(1500ms), std::future_status::timeout);
  f.agent()->realtime->reconnect.notify();
  EXPECT_EQ(show(finish(end)), "Restart ");
}

// Events wake the agent only after the confirmation, and at most once per wake_gap however many come.
TEST_F(RealtimeConnection, WakesTheAgentAtMostOncePerGap) {
  f.sign_in();
  kit::FakeRealtime rt;
  kit::RealtimePlan p;
  p.on_subscribe = kit::RealtimePlan::Subscribe::silent;
  rt.plan(p);
  kit::WakeCounter wakes(f, f.agent());
  auto end = start(url_for(rt), settings());
  ASSERT_TRUE(rt.wait_frame("pusher:subscribe"));
  for (int i = 0; i < 3; ++i) rt.push_event("job.updated", channel);
  rt.push_event("job.updated", "private-user-other");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wakes.value(), 0);
  EXPECT_FALSE(f.agent()->realtime->live.load());

  // The confirmation wakes at once; events right after it give one more wake-up a gap later.
  rt.send_text(R"({"event":"pusher_internal:subscription_succeeded","channel":")" + channel + R"(","data":"{}"})");
  for (int i = 0; i < 10; ++i) rt.push_event("job.updated", channel);
  ASSERT_TRUE(wakes.wait_for(2));
  EXPECT_TRUE(f.agent()->realtime->live.load());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wakes.value(), 2);

  // A burst well after the last wake-up: one at once, one a gap later; events of other channels count for
  // nothing.
  for (int i = 0; i < 10; ++i) rt.push_event("job.updated", channel);
  for (int i = 0; i < 5; ++i) rt.push_event("job.updated", "private-user-other");
  ASSERT_TRUE(wakes.wait_for(4));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wakes.value(), 4);

  f.agent()->realtime->reconnect.notify();
  EXPECT_EQ(show(finish(end)), "Restart ");
}

// wss checks the service against the built-in roots only: the test CA as the extra anchor is trusted; without
// it the connection fails even when the machine's configured store holds that CA.
TEST_F(RealtimeConnection, WssTrustsTheBuiltInRootsAndNotTheSystemStore) {
  f.sign_in();
  kit::FakeRealtimeOptions ro;
  ro.tls = true;
  kit::FakeRealtime rt(ro);
  {
    auto s = settings();
    s.extra_anchor_pem = kit::TestCa::instance().ca_pem();
    auto end = start(url_for(rt), s);
    ASSERT_TRUE(rt.wait_subscribed(1));
    f.agent()->realtime->reconnect.notify();
    EXPECT_EQ(show(finish(end)), "Restart ");
  }
  auto ca_file = f.t.root() / "test-ca.pem";
  std::ofstream(ca_file) << kit::TestCa::instance().ca_pem();
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  auto end = start(url_for(rt), settings());
  EXPECT_EQ(show(finish(end)), "Retry the service could not be reached (the TLS handshake failed)");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(rt.connections(), 1u);
}
