// The command layer's rules as tables: argument reading, the page form of errors, the grants, the bridge's
// description, the capability check, the ULID rule and the pace of external opens.
#include "app_fixture.hpp"

#include "handle/errors.hpp"
#include "commands/grants.hpp"
#include "commands/inline_commands.hpp"
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

// Folds both outcomes into one string: a success gives its JSON text as it stands, a failure goes
// through page_json. The tests can then compare exactly what the page would receive, whichever way
// the command ended.
std::string answer_text(commands::Answer const& a) { return a ? *a : commands::page_json(a.error()); }

// The refused inputs and the accepted one share one fixture, so this also shows that refused
// arguments do not start the gap between opens: the good call follows them at once and still goes
// through.
TEST(AppCommands, OpenExternalReadsItsArgumentsByTheOneRule) {
  apptest::AppFixture f;
  std::vector<std::string> opened;
  // Stands in for the system's browser. Returning true means the system took the URL, and the
  // recorded list shows what was handed over.
  f.app->shell.get()->opener = [&](std::string const& url) {
    opened.push_back(url);
    return true;
  };
  // One answer shared by the rows where url is a string but fails the https rule: scheme in
  // capitals, another scheme, no host, or a user and password before the host.
  std::string const bad_url = R"({"code":"invalid_args","message":"That request was not understood: url must be an https URL."})";
  struct Case {
    // The whole JSON text, compared character for character, so a change of wording or key order
    // in an error fails here.
    std::string args;
    std::string answer;
  } cases[] = {
      {"null", R"({"code":"invalid_args","message":"That request was not understood: missing field `url`."})"},
      {"{}", R"({"code":"invalid_args","message":"That request was not understood: missing field `url`."})"},
      {R"(["https://store.corvelle.test/"])",
       R"({"code":"invalid_args","message":"That request was not understood: arguments must be an object."})"},
      {R"("https://store.corvelle.test/")",
       R"({"code":"invalid_args","message":"That request was not understood: arguments must be an object."})"},
      {"42", R"({"code":"invalid_args","message":"That request was not understood: arguments must be an object."})"},
      {R"({"url":42})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: integer `42`, expected a string."})"},
      {R"({"url":null})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: null, expected a string."})"},
      {R"({"url":"https://a.test/","url":"https://b.test/"})",
       R"({"code":"invalid_args","message":"That request was not understood: duplicate field `url`."})"},
      {R"({"URL":"https://a.test/"})",
       R"({"code":"invalid_args","message":"That request was not understood: missing field `url`."})"},
      {R"({"url":"HTTPS://a.test/"})", bad_url},
      {R"({"url":"http://a.test/"})", bad_url},
      {R"({"url":"https:/"})", bad_url},
      {R"({"url":"https://"})", bad_url},
      {R"({"url":"https://user:pw@a.test/"})", bad_url},
      {R"x({"url":"javascript:alert(1)"})x", bad_url},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(answer_text(commands::cv_open_external(*f.app, c.args)), c.answer) << c.args;
  }
  // Has to stay ahead of the good call below, which adds an entry to the list.
  EXPECT_TRUE(opened.empty());
  // A field the command does not know is ignored rather than refused, and success is answered with
  // JSON null.
  EXPECT_EQ(answer_text(commands::cv_open_external(*f.app, R"({"url":"https://a.test/x?y=1","other":[1]})")),
            "null");
  EXPECT_EQ(opened, std::vector<std::string>{"https://a.test/x?y=1"});
}

// The steps run against one shell that remembers its last open, so their order matters: moving or
// inserting one changes what the later ones should give.
TEST(AppCommands, ExternalOpensArePacedAt400Milliseconds) {
  apptest::AppFixture f;
  auto* shell = f.app->shell.get();
  auto t0 = std::chrono::steady_clock::time_point(100s);
  std::chrono::steady_clock::time_point now = t0;
  // Reads the local variable by reference, so assigning to now moves the shell's time without any
  // sleeping.
  shell->clock = [&] { return now; };
  int opens = 0;
  bool system_accepts = true;
  shell->opener = [&](std::string const&) {
    // Counted before the result is known, so an open that the system refuses still shows up as an
    // attempt.
    ++opens;
    return system_accepts;
  };
  struct Step {
    std::chrono::milliseconds at;
    bool accepts;
    // False covers two different refusals, by the pace and by the system. The count of opener
    // calls tells them apart: the step at 400 ms expects false, yet the count rises from 1 to 2.
    bool expected;
  } steps[] = {
      {0ms, true, true},      // first open
      {100ms, true, false},   // within 400 ms: refused, nothing opened
      {399ms, true, false},   // still within
      {400ms, false, false},  // exactly 400 ms after: accepted by the pace, refused by the system
      {500ms, true, false},   // the refused open still counts as the last one
      {800ms, true, true},    // 400 ms after it
      {700ms, true, false},   // a clock that went back is refused
  };
  int expected_opens = 0;
  for (auto const& s : steps) {
    now = t0 + s.at;
    system_accepts = s.accepts;
    // Names the steps that the pace holds back by their times, so a new step of that kind has to
    // be added here as well as in the table. It differs from expected at 400 ms, where the call
    // gets past the pace and the system then declines it.
    bool paced_through = !(s.at == 100ms || s.at == 399ms || s.at == 500ms || s.at == 700ms);
    if (paced_through) ++expected_opens;
    EXPECT_EQ(shell->open_external("https://store.corvelle.test/get"), s.expected) << s.at.count();
    // The running total over the seven steps is 1, 1, 1, 2, 2, 3, 3.
    EXPECT_EQ(opens, expected_opens) << s.at.count();
  }
  // fallback_get_app answers false when paced, and never an error.
  now = t0 + 900ms;
  // 900 ms is 100 ms after the last open at 800 ms; the refused step at 700 ms did not move that
  // mark.
  EXPECT_EQ(answer_text(commands::fallback_get_app(*f.app, "[]")), "false");
  now = t0 + 1300ms;
  // 500 ms after the open at 800 ms. The true answer also relies on system_accepts, left true by
  // the last step of the table.
  EXPECT_EQ(answer_text(commands::fallback_get_app(*f.app, "[]")), "true");
  // cv_open_external answers the error text when paced.
  now = t0 + 1400ms;
  // 100 ms after the open made through fallback_get_app, which shows that both commands share one
  // gap.
  EXPECT_EQ(answer_text(commands::cv_open_external(*f.app, R"({"url":"https://a.test/"})")),
            R"({"code":"error","message":"That link could not be opened."})");
  // The gap counts from the end of a slow handing over: a request that waited behind it is refused.
  now = t0 + 2000ms;
  // Moves the clock during the call itself, imitating a system that takes 600 ms to accept the
  // URL.
  shell->opener = [&](std::string const&) {
    now += 600ms;
    return true;
  };
  // Begins at 2000 ms and ends at 2600 ms, and the next gap is measured from the end.
  EXPECT_TRUE(shell->open_external("https://store.corvelle.test/get"));
  now += 100ms;
  // At 2700 ms, 700 ms after the slow open began but 100 ms after it ended. Measured from the
  // beginning, this call would pass.
  EXPECT_FALSE(shell->open_external("https://store.corvelle.test/get"));
  now += 400ms;
  // At 3100 ms, 500 ms after the slow open ended.
  EXPECT_TRUE(shell->open_external("https://store.corvelle.test/get"));
}

TEST(AppCommands, ErrorsReachThePageWithAscendingKeysAndNoAbsentFields) {
  // The quotes inside the Tarvel's own message check that text from outside is escaped when it is
  // put into the JSON.
  auto refused = core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "busy \"now\"", 409);
  EXPECT_EQ(commands::page_json(refused),
            R"({"code":"tarvel_refused","httpStatus":409,"message":"The Tarvel refused.","tarvelMessage":"busy \"now\""})");
  // No HTTP status and no Tarvel message were given, so those keys are left out instead of being
  // sent as null.
  EXPECT_EQ(commands::page_json(commands::command_error(core::codes::error, "That link could not be opened.")),
            R"({"code":"error","message":"That link could not be opened."})");
  EXPECT_EQ(commands::page_json(commands::unsupported()),
            R"({"code":"unsupported","message":"This version of Corvelle cannot do that yet."})");
  EXPECT_EQ(commands::invalid_args("arguments must be an object").message,
            "That request was not understood: arguments must be an object.");
}

TEST(AppCommands, GrantsFollowTheOriginOfThePage) {
  std::string const site = "https://store.corvelle.test";
  // The rows vary one part at a time. The default port 443 and capitals in the host still count as
  // the same origin; another scheme, port or host, a user and password, or another window label do
  // not. Command names must match exactly, including case and trailing spaces.
  struct Case {
    std::string command, label, url;
    bool allowed;
  } cases[] = {
      {"cv_bridge_info", "main", "https://store.corvelle.test/library", true},
      {"cv_bridge_info", "main", "https://store.corvelle.test", true},
      {"cv_session_token", "main", "https://store.corvelle.test:443/library/game/1?x#y", true},
      {"cv_session_token", "main", "https://STORE.corvelle.test/", true},
      {"cv_session_token", "main", "http://store.corvelle.test/library", false},
      {"cv_session_token", "main", "https://evil.store.corvelle.test/", false},
      {"cv_session_token", "main", "https://store.corvelle.test.evil/", false},
      {"cv_session_token", "main", "https://store.corvelle.test:8443/", false},
      {"cv_session_token", "main", "https://user:pw@store.corvelle.test/", false},
      {"cv_session_token", "main", "https://download.corvelle.test/", false},
      {"cv_session_token", "main", "about:blank", false},
      {"cv_session_token", "main", "corvelle-app://localhost/index.html", false},
      {"cv_session_token", "other", "https://store.corvelle.test/library", false},
      {"fallback_retry", "main", "https://store.corvelle.test/library", false},
      {"fallback_retry", "main", "corvelle-app://localhost/index.html", true},
      {"fallback_get_app", "main", "corvelle-app://localhost/", true},
      {"fallback_state", "main", "corvelle-app://elsewhere/index.html", false},
      {"cv_bridge_infos", "main", "https://store.corvelle.test/library", false},
      {"CV_BRIDGE_INFO", "main", "https://store.corvelle.test/library", false},
      {"cv_bridge_info ", "main", "https://store.corvelle.test/library", false},
      {"plugin:window|close", "main", "https://store.corvelle.test/library", false},
  };
  for (auto const& c : cases) {
    // The result holds the refusal text, so an empty one means access is granted.
    auto r = commands::check_access(c.command, c.label, c.url, site);
    if (c.allowed) {
      EXPECT_FALSE(r) << c.command << " " << c.url;
    } else {
      // Stops the test here if there is no refusal, because the next line reads the text out of
      // the result.
      ASSERT_TRUE(r) << c.command << " " << c.url;
      EXPECT_EQ(*r, "Command " + c.command + " not allowed by ACL");
    }
  }
  // Every one of the 27 names has exactly one grant.
  EXPECT_EQ(commands::command_table().size(), 27u);
  int local = 0;
  // Each comparison adds 0 or 1, so the sum is the number of commands granted to the local
  // context. A new command changes the 27 above, and a local one changes this count too.
  for (auto const& c : commands::command_table()) local += commands::grant_of(c.name) == commands::GrantContext::local;
  EXPECT_EQ(local, 3);
}

TEST(AppCommands, BridgeInfoAndCapabilities) {
  apptest::AppFixture f;
  // The command takes no arguments, and an array that cv_open_external would refuse is accepted
  // here.
  EXPECT_EQ(answer_text(commands::cv_bridge_info(*f.app, R"([1,2])")),
            R"({"version":"0.1.31","bridge":1,"platform":"linux","capabilities":["session","discover","pair",)"
            R"("pair_code","install","install_remove_first","switch_pieces","launch","stop","remove","settings",)"
            R"("open_external","self_update"]})");
  auto with_mdns = commands::bridge_capabilities(f.app->build, true);
  // The 13 capabilities above plus discover_mdns. The size is asserted because the next line
  // indexes into the list.
  ASSERT_EQ(with_mdns.size(), 14u);
  EXPECT_EQ(with_mdns[2], "discover_mdns");

  // A program built without self-update (a package manager updates it) does not claim the capability.
  auto packaged = apptest::test_build();
  // Changes a separate copy of the settings; the fixture's build keeps self-update, so the loop
  // below can compare the two.
  packaged.self_update = false;
  auto without = commands::bridge_capabilities(packaged, false);
  // The 13 without self_update, which comes last in the full list, so open_external becomes the
  // final entry.
  EXPECT_EQ(without.size(), 12u);
  EXPECT_EQ(without.back(), "open_external");

  // ok is for the full build and ok_packaged for the one without self-update; self_update is the
  // one row where they differ. The last two rows show that names are matched exactly.
  struct Cap {
    std::string name;
    bool ok;
    bool ok_packaged;
  } caps[] = {{"settings", true, true}, {"open_external", true, true}, {"self_update", true, false},
              {"push", false, false},   {"Settings", false, false},    {"settings ", false, false}};
  for (auto const& c : caps) {
    EXPECT_EQ(bool(commands::require_capability(f.app->build, c.name)), c.ok) << c.name;
    EXPECT_EQ(bool(commands::require_capability(packaged, c.name)), c.ok_packaged) << c.name;
  }

  // A ULID has 26 characters from an alphabet without I, L, O and U, and here capitals are
  // required. Twenty-six times Z passes, so the rule looks at length and letters, not at whether
  // the value fits in 128 bits.
  struct Id {
    std::string text;
    bool ok;
  } ids[] = {{"01HZZZZZZZZZZZZZZZZZZZZZZZ", true}, {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
             {"01hzzzzzzzzzzzzzzzzzzzzzzz", false}, {"01HZZZZZZZZZZZZZZZZZZZZZZU", false},
             {"01HZZZZZZZZZZZZZZZZZZZZZZO", false}, {"01HZZZZZZZZZZZZZZZZZZZZZZ", false},
             {"01HZZZZZZZZZZZZZZZZZZZZZZZZ", false}};
  for (auto const& i : ids) EXPECT_EQ(commands::is_ulid(i.text), i.ok) << i.text;
}

TEST(AppCommands, TheHandlerKnowsExactlyTheTableAndAnswersEachCallOnce) {
  apptest::AppFixture f;
  // Answers may arrive on another thread, so the list is touched under the mutex and the condition
  // variable wakes the waiting test.
  struct Got {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<bool, std::string>> answers;
  } got;
  // Returns whether the handler took the call, which is separate from the answer. The callback
  // locks got.m, so call must not be used while the test holds that mutex, or an answer given on
  // the same thread would block on it.
  auto call = [&](std::string name, std::string args) {
    auto reply = std::make_shared<commands::Reply>([&](bool ok, std::string json) {
      std::lock_guard l(got.m);
      got.answers.emplace_back(ok, std::move(json));
      got.cv.notify_all();
    });
    return commands::invoke_handler(*f.app, commands::Call{std::move(name), std::move(args), reply});
  };
  EXPECT_FALSE(call("cv_bridge_info ", "{}"));
  EXPECT_FALSE(call("CV_BRIDGE_INFO", "{}"));
  // Not handled: the handler answers nothing itself; the reply's owner answers when it drops the call.
  {
    // Removes whatever the two dropped calls left behind, so that the count below covers the next
    // two calls alone. The block releases the lock before they are made.
    std::lock_guard l(got.m);
    got.answers.clear();
  }
  // True means that the name is in the table and the call was taken; the outcome arrives through
  // the reply, here as an error.
  EXPECT_TRUE(call("cv_push_state", "{}"));
  EXPECT_TRUE(call("cv_push_enable", "null"));
  std::unique_lock l(got.m);
  // The condition is checked before waiting, so answers that came in before the lock was taken are
  // not missed.
  ASSERT_TRUE(got.cv.wait_for(l, 10s, [&] { return got.answers.size() == 2; }));
  // Both calls expect the same answer, so the order in which they finish does not matter.
  for (auto const& [ok, json] : got.answers) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(json, R"({"code":"unsupported","message":"This version of Corvelle cannot do that yet."})");
  }
}

}  // namespace
