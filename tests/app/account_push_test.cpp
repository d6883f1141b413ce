// Push registration against the fake service: the commands answer unsupported in this build; behind the
// capability, the registration of the stored device, its flag and the finish signal.
#include "account_fixture.hpp"

#include "commands/account_commands.hpp"
#include "push/push.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace corvelle;
using namespace std::chrono_literals;
using apptest::answer_text;

namespace {

// The token is the part a test varies to tell one device from another. The missing last field is
// what appears as "environment":null in the registration body checked below.
push::PushDevice device(std::string token = "tok-1") {
  return push::PushDevice{std::move(token), "app.corvelle.ios", push::PushProvider::apns, push::PushPlatform::ios,
                          std::nullopt};
}

// Both the stored answer and the answer to asking are granted, so a test reaches registration
// without a system prompt. A default-constructed source stands for the opposite case.
push::PermissionSource granted() {
  push::PermissionSource s;
  s.current = [] { return push::PushPermission::granted; };
  s.ask = [] { return push::PushPermission::granted; };
  return s;
}

// Polls every 10 ms. The last check after the loop counts a condition that came true during the
// final sleep.
bool wait_until(std::function<bool()> cond, std::chrono::seconds deadline = 10s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(AccountPush, CommandsAreUnsupportedInThisBuild) {
  apptest::AccountFixture x;
  x.a.sign_in();
  // With a session and a stored device both present, neither can be the reason for the refusal.
  x.app().push.get()->set_device(device());
  for (auto fn : {commands::cv_push_state, commands::cv_push_enable}) {
    EXPECT_EQ(answer_text(x.call(fn)), R"({"code":"unsupported","message":"This version of Corvelle cannot do that yet."})");
  }
  EXPECT_TRUE(x.a.service.requests("PUT", "/v1/me/push-devices").empty());
  // No log line either, so the commands refuse before any registration is attempted.
  EXPECT_EQ(x.log().find("push:"), std::string::npos);
}

TEST(AccountPush, BehindTheCapabilityThisPlatformAnswersNotDetermined) {
  apptest::AccountFixture x;
  x.a.sign_in();
  x.app().push.get()->set_device(device());
  // Neither current nor ask is assigned here, and the answer then reads not_determined.
  push::PermissionSource platform;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(x.run(push::push_enable(x.app(), platform)), R"({"permission":"not_determined","registered":false})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(x.log().find("push: the system's question about notifications was answered: not answered"),
            std::string::npos);
  EXPECT_EQ(x.run(push::push_state(x.app(), platform)), R"({"permission":"not_determined","registered":false})");
  // Gives a registration started in the background time to reach the service, so that the empty
  // list below means something.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(x.a.service.requests("PUT", "/v1/me/push-devices").empty());
}

TEST(AccountPush, RegistrationOutcomes) {
  struct Case {
    const char* what;
    bool signed_in;
    // Without a reply the fake service gives its default answer, which the success case relies on.
    std::optional<kit::Reply> reply;
    bool registered;
    std::size_t requests;
    // Empty means that no push line at all may be logged.
    std::string line;
  };
  std::vector<Case> cases = {
      {"signed out", false, std::nullopt, false, 0, ""},
      {"success", true, std::nullopt, true, 1, "push: this device is sent the account's notifications"},
      {"a 500", true, kit::FakeService::error(500, "oops", "Something broke."), false, 1,
       "push: Corvelle could not be told where to send notifications: Something broke."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each case keeps its requests and log apart from those of the case
    // before.
    apptest::AccountFixture x;
    if (c.signed_in) x.a.sign_in();
    if (c.reply) x.a.service.script("PUT", "/v1/me/push-devices", *c.reply);
    auto& push = *x.app().push.get();
    push.set_device(device());
    // Taken before the registration runs, because a raise is not kept for those who come later. It
    // must be set in all three cases, even signed out, or a waiter would sit out its whole time
    // limit.
    auto finished = push.finished_signal();
    x.run(push::register_device(x.app()));
    EXPECT_TRUE(finished->is_set());
    EXPECT_EQ(push.registered(), c.registered);
    auto sent = x.a.service.requests("PUT", "/v1/me/push-devices");
    ASSERT_EQ(sent.size(), c.requests);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].body,
                R"({"provider":"apns","token":"tok-1","environment":null,"appId":"app.corvelle.ios","platform":"ios"})");
    }
    if (c.line.empty()) {
      EXPECT_EQ(x.log().find("push:"), std::string::npos);
    } else {
      EXPECT_NE(x.log().find(c.line), std::string::npos) << x.log();
    }
  }
}

TEST(AccountPush, ADeviceReplacedMidRequestKeepsItsFlag) {
  apptest::AccountFixture x;
  x.a.sign_in();
  kit::Reply slow = kit::Reply::json(200, "{}");
  // Holds the answer back long enough for the device to be replaced while the request is in
  // flight.
  slow.delay_before_headers = 500ms;
  x.a.service.script("PUT", "/v1/me/push-devices", slow);
  auto& push = *x.app().push.get();
  push.set_device(device("old"));
  // run blocks its caller, so the registration needs a thread of its own. The future is declared
  // after the fixture and so is destroyed first; its destructor waits for the thread, which keeps
  // the captured references valid even if the assertion below ends the test early.
  auto done = std::async(std::launch::async, [&] { x.run(push::register_device(x.app())); });
  // Replacing the device before the request has arrived could register the new one instead and
  // miss the case under test.
  ASSERT_TRUE(wait_until([&] { return !x.a.service.requests("PUT", "/v1/me/push-devices").empty(); }));
  push.set_device(device("new"));
  done.get();
  // The 200 answered for "old", so it must not mark "new" as registered.
  EXPECT_FALSE(push.registered());
  EXPECT_EQ(push.device()->token, "new");
}

TEST(AccountPush, TheFinishSignalWakesOnlyThoseWaiting) {
  apptest::AccountFixture x;
  x.a.sign_in();
  auto& push = *x.app().push.get();
  push.set_device(device());
  kit::Reply slow = kit::Reply::json(200, "{}");
  // Long enough for push_state to answer registered false first, and for push_enable to find the
  // registration still running.
  slow.delay_before_headers = 300ms;
  x.a.service.script("PUT", "/v1/me/push-devices", slow);
  // A granted answer waits for the registration that push_state starts.
  EXPECT_EQ(x.run(push::push_state(x.app(), granted())), R"({"permission":"granted","registered":false})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(x.run(push::push_enable(x.app(), granted(), 10s)), R"({"permission":"granted","registered":true})");
  // Well under the 10 s limit passed in, so the wait was ended by the signal and not by the time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The raise is not remembered: a later wait runs into its time limit.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(x.run(push::push_enable(x.app(), granted(), 300ms)), R"({"permission":"granted","registered":true})");
  // The flag was already true, yet the call waited out its 300 ms; the bound leaves 50 ms of
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Registered, then signed out: registered reads false, and push_state tries again (sending nothing).
  x.a.t.secrets().remove("session");
  EXPECT_EQ(answer_text(x.call(commands::cv_session_sign_out)), "null");
  EXPECT_EQ(x.run(push::push_state(x.app(), granted())), R"({"permission":"granted","registered":false})");
}

TEST(AccountPush, TheRemovalBeforeSignOut) {
  struct Case {
    const char* what;
    std::optional<kit::Reply> reply;
    std::string line;
  };
  kit::Reply stalled = kit::Reply::json(200, "{}");
  // Ten times the 500 ms limit passed below, so this case ends by the time limit.
  stalled.delay_before_headers = 5s;
  std::vector<Case> cases = {
      {"removed", std::nullopt, "push: this device is no longer sent the account's notifications"},
      {"refused", kit::FakeService::error(500, "oops", "Something broke."),
       "push: Corvelle could not be told to stop sending notifications here: Something broke."},
      {"no answer in time", stalled, "push: Corvelle did not answer in time about notifications; signing out anyway"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    apptest::AccountFixture x;
    x.a.sign_in();
    if (c.reply) x.a.service.script("DELETE", "/v1/me/push-devices", *c.reply);
    x.app().push.get()->set_device(device());
    // Returns normally in all three cases: a refused or unanswered removal is logged and does not
    // hold up the sign-out.
    x.run(push::unregister_before_sign_out(x.app(), 500ms));
    auto sent = x.a.service.requests("DELETE", "/v1/me/push-devices");
    // The stalled case counts one request too, since the service records it before its delayed
    // answer.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"provider":"apns","token":"tok-1"})");
    EXPECT_NE(x.log().find(c.line), std::string::npos) << x.log();
  }
  // Without a stored device nothing is sent.
  apptest::AccountFixture x;
  // Signed in, so the missing device is the only reason for sending nothing.
  x.a.sign_in();
  x.run(push::unregister_before_sign_out(x.app(), 500ms));
  EXPECT_TRUE(x.a.service.requests("DELETE", "/v1/me/push-devices").empty());
}

}  // namespace
