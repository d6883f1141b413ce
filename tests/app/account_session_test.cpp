// The account's session commands against the fake service over TLS: the sign-in slot and its interleavings,
// the device-code sign-in's outcomes, the argument rules, access tokens and sign-out.
#include "account_fixture.hpp"

#include "commands/account_commands.hpp"
#include "commands/session.hpp"
#include "store/memory_store.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace corvelle;
using namespace std::chrono_literals;
using apptest::answer_text;
using kit::DeviceAnswer;

namespace {

// Matches may overlap, because each search resumes one character after the last hit: "aa" is
// counted twice in "aaa". The tests use it to pin how often a log line was written, since a second
// line would mean that two tasks reported the same end.
std::size_t count(std::string const& text, std::string const& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AccountSession, LinkPageQueryIsFormUrlEncoded) {
  // The encoding is the one of HTML forms: letters, digits and "*-._" stay, a space becomes "+",
  // and every other byte becomes "%" with two upper-case hex digits. It works on bytes, so "é"
  // yields two escapes, and "~" is escaped although plain URL encoding would keep it. The last
  // input is given its length, as a string built from the literal alone would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"WDJB-MJHT", "WDJB-MJHT"},
      {"a b", "a+b"},
      {"*-._~", "*-._%7E"},
      {"&=+%/?#", "%26%3D%2B%25%2F%3F%23"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (auto const& c : cases) EXPECT_EQ(native::form_urlencode(c.in), c.out) << c.in;
  // The "&" inside the code must come out as %26, or the page would read "x" as a parameter of its
  // own.
  EXPECT_EQ(native::link_page_url("https://store.corvelle.test", "AB CD&x"),
            "https://store.corvelle.test/link?code=AB+CD%26x&cv-here=1");
  // Whatever path, query or fragment the origin carries is not kept.
  EXPECT_EQ(native::link_page_url("https://store.corvelle.test/shop?a=1#f", "X"),
            "https://store.corvelle.test/link?code=X&cv-here=1");
}

TEST(AccountSession, SlotTransitionsAbortWhatNothingElseCouldStop) {
  // The slot functions are called directly here, without a service or a running task, so each
  // interleaving is fixed by the order of the calls. Every scenario takes a fresh Native, which
  // starts the generation count anew.
  native::Native n;
  // The abort signal is held by a shared_ptr, so the test can still watch it after the task was
  // handed to the slot.
  auto task = [] { return native::SignInTask{std::make_shared<runtime::Signal>()}; };
  native::DeviceCodeStart a{"AAAA", "u", "uc", 1}, b{"BBBB", "u", "uc", 2};

  // start, start: the first task is aborted and the second one current.
  auto g1 = native::supersede_for_start(n, a);
  auto t1 = task();
  EXPECT_TRUE(native::store_task(n, g1, t1));
  auto g2 = native::supersede_for_start(n, b);
  // The abort comes from the second start's supersede, before that start has a task of its own to
  // store.
  EXPECT_TRUE(t1.abort->is_set());
  auto t2 = task();
  EXPECT_TRUE(native::store_task(n, g2, t2));
  // Two starts, two generations. A sign-out counts as well, as the next scenario shows, so a
  // generation names one start and never matches again after something replaced it.
  EXPECT_EQ(n.sign_in.generation, 2u);
  EXPECT_EQ(n.sign_in.pending->userCode, "BBBB");
  // The first task's end is stale: it changes nothing.
  EXPECT_FALSE(native::settle(n, g1));
  // settle compares generations first: g1 is 1 and the slot is at 2, so the late end of the first
  // task must not clear the second one's code or handle.
  EXPECT_TRUE(n.sign_in.pending && n.sign_in.task);
  EXPECT_FALSE(t2.abort->is_set());

  // A sign-out between a start's supersede and its store: the new task is aborted, the slot stays idle.
  native::Native m;
  auto g = native::supersede_for_start(m, a);
  // There is no handle to abort yet, as the start has not stored its task. The sign-out can only
  // empty the slot and move the generation on; stopping the task is left to store_task.
  native::supersede_for_sign_out(m);
  auto late = task();
  EXPECT_FALSE(native::store_task(m, g, late));
  // The slot refused the handle, so this is the last place where the task can be stopped. Without
  // the abort it would go on polling and could sign in after the user signed out.
  EXPECT_TRUE(late.abort->is_set());
  EXPECT_FALSE(m.sign_in.pending);
  EXPECT_FALSE(m.sign_in.task);
  EXPECT_EQ(m.sign_in.generation, 2u);

  // Two starts side by side: the earlier one stores its handle after the later one's supersede; the later
  // one's store drops that handle without aborting it (its task ends quietly as a stale one).
  native::Native k;
  auto ga = native::supersede_for_start(k, a);
  // This supersede finds a pending code but no task, so nothing is aborted here either.
  auto gb = native::supersede_for_start(k, b);
  auto ta = task(), tb = task();
  // The generation is stale here just as it was after the sign-out above, yet the handle is
  // accepted. The difference is that a later sign-in is pending, where the sign-out had left the
  // slot idle.
  EXPECT_TRUE(native::store_task(k, ga, ta));
  EXPECT_TRUE(native::store_task(k, gb, tb));
  EXPECT_FALSE(ta.abort->is_set());
  // Comparing the pointers shows whose handle the slot holds: the later start's, not an
  // equal-looking one.
  EXPECT_EQ(k.sign_in.task->abort, tb.abort);
  EXPECT_FALSE(native::settle(k, ga));
  // Only the current generation may settle, and settling empties both the pending code and the
  // handle.
  EXPECT_TRUE(native::settle(k, gb));
  EXPECT_FALSE(k.sign_in.pending);
  EXPECT_FALSE(k.sign_in.task);

  // Sign-out while signing in aborts the running task.
  native::Native s;
  auto gs = native::supersede_for_start(s, a);
  auto ts = task();
  native::store_task(s, gs, ts);
  native::supersede_for_sign_out(s);
  EXPECT_TRUE(ts.abort->is_set());
  // The sign-out moved the generation on, so the aborted task learns from this false that its end
  // is no longer its own to report.
  EXPECT_FALSE(native::settle(s, gs));
}

TEST(AccountSession, SignInOutcomes) {
  // plan lists the service's answers to successive polls, and once it is used up the next poll is
  // approved. An empty plan therefore signs in at poll 1, and two pending answers sign in at poll
  // 3. signed_in tells whether this run has a session, which is true even when storing it failed.
  struct Case {
    const char* what;
    std::vector<DeviceAnswer> plan;
    std::function<void(apptest::AccountFixture&)> arrange;
    std::string line;
    bool signed_in;
    std::size_t polls;  // poll requests sent; SIZE_MAX: any
  };
  std::vector<Case> cases = {
      {"approved", {}, {}, "session: signed in", true, 1},
      {"pending, then approved", {DeviceAnswer::pending, DeviceAnswer::pending}, {}, "session: signed in", true, 3},
      {"declined", {DeviceAnswer::denied}, {}, "session: the sign-in was declined", false, 1},
      {"expired at the service", {DeviceAnswer::expired}, {}, "session: the sign-in was not approved in time",
       false, 1},
      {"a code good for 0 s", {}, [](auto& x) { x.a.service.set_device_timing(0, 0); },
       "session: the sign-in was not approved in time", false, 0},
      {"the service unreachable at a poll", {},
       [](auto& x) {
         kit::Reply reset;
         // The scripted reply serves one request. The first poll gets no answer, the task tries
         // again, and the second poll meets the empty plan and is approved: two polls in all.
         reset.no_reply = true;
         x.a.service.script("POST", "/v1/auth/device/poll", reset);
       },
       "session: signed in", true, 2},
      {"an unknown code", {},
       [](auto& x) {
         // An error the service does answer with ends the sign-in at once, unlike a lost
         // connection, and its message is carried into the log line.
         x.a.service.script("POST", "/v1/auth/device/poll",
                            kit::FakeService::error(400, "invalid_grant", "That device code is not known."));
       },
       "session: the sign-in failed: That device code is not known.", false, 1},
      {"a session that cannot be stored", {},
       [](auto& x) { x.a.t.secrets().fail(store::MemoryStore::Op::set, store::StoreError::failed("locked")); },
       "session: the session could not be stored (the secret store failed: locked); Corvelle will ask you to sign "
       "in again after it closes",
       true, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    apptest::AccountFixture x;
    // The plan and the arrangement must stand before the start, because the polling begins on its
    // own once the command has answered.
    x.a.service.plan_device(c.plan);
    if (c.arrange) c.arrange(x);
    auto started = x.call(commands::cv_session_start, R"({"openBrowser":false})");
    ASSERT_TRUE(started) << answer_text(started);
    // regex_match has to cover the whole answer, so an extra member, such as the device code,
    // would fail here too.
    EXPECT_TRUE(std::regex_match(*started, std::regex(R"(\{"userCode":"WDJB-MJHT","verificationUri":"[^"]+",)"
                                                      R"("verificationUriComplete":"[^"]+","expiresAt":\d+\})")))
        << *started;
    // The command returns before the sign-in has ended, so the log line is the signal that the
    // outcome is in. It has to be an ASSERT: the checks below read the settled state.
    ASSERT_TRUE(x.wait_for_log(c.line)) << x.log();
    // The slot is idle again once the task settled it (it logs after settling).
    EXPECT_FALSE(x.slot().pending);
    EXPECT_FALSE(x.slot().task);
    auto state = x.call(commands::cv_session_state);
    if (c.signed_in) {
      EXPECT_EQ(answer_text(state), R"({"status":"signed_in","userId":"01HUSER0000000000000000000","signIn":null})");
      // The first heartbeat registered this desktop.
      EXPECT_TRUE(x.wait_for_log("signed in"));
      auto deadline = std::chrono::steady_clock::now() + 10s;
      // The registration is sent separately from the sign-in, so it may still be on its way. The
      // loop only bounds the wait to 10 s; the count after it decides whether the test passes.
      while (x.a.service.requests("PUT", "/v1/desktop").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(x.a.service.requests("PUT", "/v1/desktop").size(), 1u);
    } else {
      EXPECT_EQ(answer_text(state), R"({"status":"signed_out","userId":null,"signIn":null})");
    }
    if (c.polls != SIZE_MAX) {
      // The count shows that an ending stops the polling. With a code good for 0 s it is 0: the
      // time is up before the first poll.
      EXPECT_EQ(x.a.service.requests("POST", "/v1/auth/device/poll").size(), c.polls);
    }
    // The device code is a secret between this program and the service.
    auto polls = x.a.service.requests("POST", "/v1/auth/device/poll");
    for (auto const& p : polls) {
      // This cuts out the first string value of the body, so {"k":"abc"} gives abc. It relies on
      // JSON without a space after the colon and on the device code being the first string in it.
      auto code = p.body.substr(p.body.find(":\"") + 2);
      code = code.substr(0, code.find('"'));
      EXPECT_EQ(x.log().find(code), std::string::npos);
    }
    EXPECT_EQ(count(x.log(), "sign-in started; waiting for it to be approved in the browser"), 1u);
    EXPECT_EQ(count(x.log(), c.line), 1u);
  }
}

TEST(AccountSession, SlowDownWaitsFiveSecondsMore) {
  apptest::AccountFixture x;
  // slow_down is not an ending: the task keeps the same code and polls again later, which is why
  // the wait for the log below is given 30 s.
  x.a.service.plan_device({DeviceAnswer::slow_down, DeviceAnswer::approve});
  ASSERT_TRUE(x.call(commands::cv_session_start, R"({"openBrowser":false})"));
  ASSERT_TRUE(x.wait_for_log("session: signed in", 30s)) << x.log();
  auto polls = x.a.service.requests("POST", "/v1/auth/device/poll");
  ASSERT_EQ(polls.size(), 2u);
}

TEST(AccountSession, StartingAgainReplacesTheRunningSignIn) {
  apptest::AccountFixture x;
  // The codes are handed out in order, one for each start, which lets the test tell the two
  // sign-ins apart. hold keeps each one unapproved until release_approval names its code.
  x.a.service.set_user_codes({"AAAA-1111", "BBBB-2222"});
  x.a.service.plan_device({DeviceAnswer::hold});
  auto first = x.call(commands::cv_session_start, R"({"openBrowser":false})");
  x.a.service.plan_device({DeviceAnswer::hold});
  auto second = x.call(commands::cv_session_start, R"({"openBrowser":false})");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("AAAA-1111"), std::string::npos);
  EXPECT_NE(second->find("BBBB-2222"), std::string::npos);
  // The second start replaced the first without an error, and the state answer below shows the new
  // code alone.
  EXPECT_EQ(x.slot().generation, 2u);
  auto state = x.call(commands::cv_session_state);
  EXPECT_NE(answer_text(state).find(R"("status":"signing_in")"), std::string::npos);
  EXPECT_NE(answer_text(state).find("BBBB-2222"), std::string::npos);
  // Approving the first code no longer signs in: its polling stopped.
  x.a.service.release_approval("AAAA-1111");
  x.a.service.release_approval("BBBB-2222");
  ASSERT_TRUE(x.wait_for_log("session: signed in")) << x.log();
  // Counting at the service also catches a session that the replaced task obtained but never
  // logged.
  EXPECT_EQ(x.a.service.sessions_issued(), 1u);
  EXPECT_EQ(count(x.log(), "session: signed in"), 1u);
}

TEST(AccountSession, StartArgumentsAndTheBrowser) {
  // A missing openBrowser means true and unknown members are ignored, but a member that is present
  // must be a boolean: null is refused, not taken as missing.
  struct Case {
    std::string args;
    bool ok;
    bool opened;
  } cases[] = {
      {"null", true, true},         {"{}", true, true},
      {R"({"openBrowser":true,"x":1})", true, true},
      {R"({"openBrowser":false})", true, false},
      {R"({"openBrowser":null})", false, false},
      {R"({"openBrowser":"yes"})", false, false},
      {"[]", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args);
    apptest::AccountFixture x;
    x.a.service.plan_device({DeviceAnswer::hold});
    auto a = x.call(commands::cv_session_start, c.args);
    EXPECT_EQ(static_cast<bool>(a), c.ok) << answer_text(a);
    if (!a) {
      EXPECT_NE(answer_text(a).find(R"("code":"invalid_args")"), std::string::npos);
      // The arguments are checked before the service is asked, so a refused call uses up no device
      // code.
      EXPECT_TRUE(x.a.service.requests("POST", "/v1/auth/device/start").empty());
    }
    // opened is shared with the opener the application calls, so it is read under its mutex.
    std::lock_guard lk(x.opened_mu);
    if (c.opened) {
      // Comparing the whole list proves that exactly one page was opened, and that it is the link
      // page built on the store's origin with the code filled in.
      EXPECT_EQ(x.opened, std::vector<std::string>{"https://store.corvelle.test/link?code=WDJB-MJHT&cv-here=1"});
    } else {
      EXPECT_TRUE(x.opened.empty());
    }
  }
  // A browser that does not open is logged and the sign-in goes on.
  apptest::AccountFixture x;
  x.a.service.plan_device({DeviceAnswer::hold});
  // The opener has to be replaced before the start, which calls it while the command runs.
  x.app().shell.get()->opener = [](std::string const&) { return false; };
  ASSERT_TRUE(x.call(commands::cv_session_start));
  EXPECT_TRUE(x.wait_for_log("the browser could not be opened; the code is still good to type in by hand"));
  EXPECT_TRUE(x.slot().pending);
}

TEST(AccountSession, AStartThatFailsChangesNothing) {
  apptest::AccountFixture x;
  x.a.service.plan_device({DeviceAnswer::hold});
  ASSERT_TRUE(x.call(commands::cv_session_start, R"({"openBrowser":false})"));
  // The reply is scripted after the first start, so only the second one meets the 503.
  x.a.service.script("POST", "/v1/auth/device/start", kit::FakeService::html(503, "<html>down</html>"));
  auto failed = x.call(commands::cv_session_start, R"({"openBrowser":false})");
  EXPECT_EQ(answer_text(failed), R"({"code":"api_unreachable","message":"Corvelle answered 503: <html>down</html>"})");
  // The running sign-in is superseded only once the service has given a new code. A failed start
  // thus leaves the generation at 1 and the first task polling; superseding earlier would cost the
  // user a code that still works.
  EXPECT_EQ(x.slot().generation, 1u);
  EXPECT_TRUE(x.slot().task);
  EXPECT_EQ(count(x.log(), "sign-in started"), 1u);
}

TEST(AccountSession, TokenArgumentsAndAnswers) {
  // The limit itself is allowed: 600000 passes and 600001 is refused. Negative, fractional, text
  // and null values fail earlier, when the argument is read as an unsigned integer, and so have
  // messages of their own.
  std::string const too_much =
      R"({"code":"invalid_args","message":"That request was not understood: minValidityMs must be at most 600000."})";
  struct Case {
    std::string args;
    std::string answer;  // "" when a token is expected
  } cases[] = {
      {"null", ""},
      {R"({"minValidityMs":0})", ""},
      {R"({"minValidityMs":600000})", ""},
      {R"({"minValidityMs":600001})", too_much},
      {R"({"minValidityMs":-1})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid value: integer `-1`, expected u64."})"},
      {R"({"minValidityMs":1.5})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: floating point `1.5`, expected u64."})"},
      {R"({"minValidityMs":"1000"})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: string \"1000\", expected u64."})"},
      {R"({"minValidityMs":null})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: null, expected u64."})"},
  };
  // One fixture serves all rows, since none of them may change the session: each accepted call has
  // to return the very token that the sign-in gave.
  apptest::AccountFixture x;
  auto pair = x.a.sign_in();
  for (auto const& c : cases) {
    auto a = x.call(commands::cv_session_token, c.args);
    if (c.answer.empty()) {
      EXPECT_EQ(answer_text(a), R"({"accessToken":")" + pair.access_token + R"(","accessTokenExpiresAt":)" +
                                    std::to_string(pair.access_token_expires_at) + "}")
          << c.args;
    } else {
      EXPECT_EQ(answer_text(a), c.answer) << c.args;
    }
  }
  // Even the row asking for 600000 ms was met by the token at hand, so no call went to the
  // service.
  EXPECT_TRUE(x.a.service.requests("POST", "/v1/auth/refresh").empty());
}

TEST(AccountSession, TokensAreRefreshedOrRefused) {
  {
    // Signed out: null, not an error.
    apptest::AccountFixture x;
    EXPECT_EQ(answer_text(x.call(commands::cv_session_token)), "null");
  }
  {
    // A token valid for less than asked is refreshed.
    apptest::AccountFixture x;
    // The access token lives 60 s, less than the 120 s asked for below, so a refresh is due at
    // once and the test need not wait. The LL matters: 30 days are 2,592,000,000 ms, more than a
    // 32-bit int holds. The lifetimes must be set before the sign-in, which issues the tokens.
    x.a.service.set_token_lifetimes(60'000, 30LL * 24 * 3600 * 1000);
    auto pair = x.a.sign_in();
    auto a = x.call(commands::cv_session_token, R"({"minValidityMs":120000})");
    ASSERT_TRUE(a) << answer_text(a);
    // The answer must carry a new token, not the old one with a later expiry.
    EXPECT_EQ(a->find(pair.access_token), std::string::npos);
    EXPECT_EQ(x.a.service.requests("POST", "/v1/auth/refresh").size(), 1u);
  }
  {
    // A refused refresh forgets the session: null, the entries gone, and no event or log line of its own.
    apptest::AccountFixture x;
    x.a.service.set_token_lifetimes(60'000, 30LL * 24 * 3600 * 1000);
    auto pair = x.a.sign_in();
    // The refresh token is revoked at the service only; the program finds out when it tries to
    // refresh.
    x.a.service.revoke_refresh(pair.refresh_token);
    EXPECT_EQ(answer_text(x.call(commands::cv_session_token, R"({"minValidityMs":120000})")), "null");
    EXPECT_TRUE(x.a.t.secrets().entries().empty());
    EXPECT_EQ(answer_text(x.call(commands::cv_session_state)), R"({"status":"signed_out","userId":null,"signIn":null})");
  }
}

TEST(AccountSession, SignOutDuringASignInStopsIt) {
  apptest::AccountFixture x;
  // A session is stored before the second sign-in starts, so the sign-out has both things to do:
  // end that session and stop the running task.
  x.a.sign_in();
  x.a.service.plan_device({DeviceAnswer::hold});
  ASSERT_TRUE(x.call(commands::cv_session_start, R"({"openBrowser":false})"));
  EXPECT_EQ(answer_text(x.call(commands::cv_session_sign_out)), "null");
  EXPECT_FALSE(x.slot().pending);
  EXPECT_FALSE(x.slot().task);
  // One step for the start and one for the sign-out.
  EXPECT_EQ(x.slot().generation, 2u);
  EXPECT_TRUE(x.a.t.secrets().entries().empty());
  EXPECT_EQ(x.a.service.requests("POST", "/v1/auth/logout").size(), 1u);
  // An approval after the sign-out stores nothing: the poll is gone.
  x.a.service.release_approval("WDJB-MJHT");
  // The number is taken after the approval was released, so that any later poll, which would now
  // be approved, shows up as a difference.
  auto polls = x.a.service.requests("POST", "/v1/auth/device/poll").size();
  std::this_thread::sleep_for(300ms);  // six poll intervals: none may come
  EXPECT_EQ(x.a.service.requests("POST", "/v1/auth/device/poll").size(), polls);
  EXPECT_TRUE(x.a.t.secrets().entries().empty());
  EXPECT_EQ(answer_text(x.call(commands::cv_session_state)), R"({"status":"signed_out","userId":null,"signIn":null})");
  auto log = x.log();
  EXPECT_EQ(count(log, "session: signed out"), 1u);
  // The aborted task ends silently: no line about a declined, late or failed sign-in may follow
  // the sign-out.
  EXPECT_EQ(count(log, "session: the sign-in"), 0u);
  EXPECT_EQ(count(log, "session: signed in"), 0u);
}

TEST(AccountSession, SignOutTwiceAndWithAFailedDelete) {
  apptest::AccountFixture x;
  x.a.sign_in();
  // The id is planted by hand so that the check below can show the sign-out clearing the state in
  // memory even though the delete failed.
  x.a.agent()->with_state([](agent::AgentState& s) { s.desktop_id = "01HDESK000000000000000000"; });
  // The stored session cannot be deleted: this run is signed out all the same, but the page hears the error.
  x.a.t.secrets().fail(store::MemoryStore::Op::remove, store::StoreError::failed("locked"));
  auto failed = x.call(commands::cv_session_sign_out);
  EXPECT_EQ(answer_text(failed), R"({"code":"error","message":"the secret store failed: locked"})");
  EXPECT_TRUE(x.wait_for_log("session: signing out could not remove the stored session: the secret store failed: locked"));
  EXPECT_FALSE(x.a.state().desktop_id);
  // The success line is written only when the stored session is really gone, which is why the two
  // later sign-outs bring the count to 2.
  EXPECT_EQ(count(x.log(), "session: signed out"), 0u);
  // Signing out again retries the delete.
  x.a.t.secrets().fail(store::MemoryStore::Op::remove, std::nullopt);
  EXPECT_EQ(answer_text(x.call(commands::cv_session_sign_out)), "null");
  EXPECT_TRUE(x.a.t.secrets().entries().empty());
  // Signing out with nothing stored is still a success, so the page may repeat the command freely.
  EXPECT_EQ(answer_text(x.call(commands::cv_session_sign_out)), "null");
  EXPECT_EQ(count(x.log(), "session: signed out"), 2u);
  // Only the first sign-out had a session to end at the service.
  EXPECT_EQ(x.a.service.requests("POST", "/v1/auth/logout").size(), 1u);
  // A store that cannot be read: the error, nothing logged, the session kept.
  apptest::AccountFixture y;
  y.a.sign_in();
  // The sign-out reads the stored session first. If that fails it stops there, and both stored
  // entries stay for a later try.
  y.a.t.secrets().fail(store::MemoryStore::Op::get, store::StoreError::failed("no keyring"));
  EXPECT_EQ(answer_text(y.call(commands::cv_session_sign_out)),
            R"({"code":"error","message":"the secret store failed: no keyring"})");
  EXPECT_EQ(y.log().find("signed out"), std::string::npos);
  EXPECT_EQ(y.a.t.secrets().entries().size(), 2u);
}

TEST(AccountSession, SignOutWithTheServiceStalled) {
  apptest::AccountFixture x;
  x.a.sign_in();
  kit::Reply stalled = kit::Reply::json(200, "{}");
  // The delay is far longer than the sign-out is willing to wait, so the answer can only come from
  // its own time limit.
  stalled.delay_before_headers = 60s;
  x.a.service.script("POST", "/v1/auth/logout", stalled);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_text(x.call(commands::cv_session_sign_out)), "null");
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the sign-out did wait for the service, the upper one that it gave
  // up before the 60 s were over. The stalled logout is not reported as an error, and the local
  // entries are removed all the same.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 40s);
  EXPECT_TRUE(x.a.t.secrets().entries().empty());
}

}  // namespace
