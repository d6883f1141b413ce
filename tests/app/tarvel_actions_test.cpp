// Pairing, game actions, install and cancel against a real Core and Agent, the fake service over TLS and fake
// Tarvels on their own loopback addresses; the questions of forgetting and removing answered in a real GTK
// dialog under Xvfb.
#include "app_fixture.hpp"
#include "main_window.hpp"

#include "commands/tarvel_actions.hpp"
#include "shared/job_cancel.hpp"
#include "kit/agent_fixture.hpp"
#include "native/native.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/mount.h>

#include <atomic>
#include <cstring>

namespace corvelle {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char tarvel_id[] = "01HTARVE1NE000000000000AAB";
constexpr char game_id[] = "01HAPPGAME00000000000000AB";
constexpr char job_id[] = "01HJ0B0000000000000000000A";

// Cuts the wait for somebody's approval to 300 ms, so that the case in PairingOutcomes where the
// Tarvel holds the request ends in pair_timeout quickly. The options have to go into the
// AgentFixture's constructor, so the limit holds for every test of the fixture and not for that
// case alone.
kit::AgentFixtureOptions short_pairing() {
  kit::AgentFixtureOptions o;
  o.core_timings.pair_timeout = 300ms;
  return o;
}

// Puts the Core and Agent of af into the app that the commands receive, so a test can prepare and
// inspect through af the same state the command works on. The members are destroyed in reverse
// order: f, whose app was handed these objects, goes before af, so af has to stay declared first.
struct TarvelActions : ::testing::Test {
  TarvelActions() : af(short_pairing()) {
    auto native = std::make_shared<native::Native>();
    native->core = af.t.core_ptr();
    native->agent = af.agent();
    f.app->native.set(native);
  }

  using Command = runtime::Task<commands::Answer> (*)(lib::App&, std::string);
  // Makes the command's task on the fixture's app and lets af.run bring it to its answer. Command
  // is a plain function pointer, which lets the tables below hold different commands side by side.
  commands::Answer call(Command c, std::string args) { return af.run(c(*f.app, std::move(args))); }

  std::string log_text() { return apptest::read_text(f.app->log.get()->file()); }

  // Compares the whole method and the whole path, so a request for a longer path under the same
  // prefix is not counted. Tests that care how an id was escaped read the request's target
  // instead, as the launch test does.
  std::size_t tarvel_requests(kit::FakeTarvel const& t, std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (auto const& r : t.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  // The package name is the link between the two sides: a test that also adds com.example.moss to
  // a fake Tarvel makes game_id stand for that app, whatever id the Tarvel gives it. Without the
  // add_app the game is in the library only.
  void library_with_game() {
    af.service.set_library(bj::parse(std::string(R"({"teams":[{"apps":[{"id":")") + game_id +
                                     R"(","platform":"android","packageName":"com.example.moss"}]}]})"));
  }

  kit::AgentFixture af;
  apptest::AppFixture f;
};

// The first check is an ASSERT because error() may only be read on a failed answer; it leaves this
// helper, not the test that called it, so a table goes on to its next case. rfind with position 0
// tests for the prefix alone, and part then names the argument at fault.
void expect_invalid(commands::Answer const& r, std::string const& part, std::string const& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().code, "invalid_args") << what;
  EXPECT_EQ(r.error().message.rfind("That request was not understood: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find(part), std::string::npos) << what << ": " << r.error().message;
}

TEST(PairingLogLine, SaysWhoAndWhetherTheAccountHeard) {
  struct Case {
    std::optional<std::string> name;
    bool by_code;
    std::optional<core::CoreError> error;
    std::string line;
  };
  // An error that came from a Tarvel carries the Tarvel's own word and its HTTP status besides the
  // message. The expected line below shows the message and "busy" but not the 503, while the
  // signed_out error gets a wording of its own in place of its message.
  auto refused = core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", "busy", 503);
  Case cases[] = {
      {"Den", true, core::CoreError::make(core::codes::signed_out, "Sign in to Corvelle first."),
       "paired with Den by its code; nobody is signed in, so no account was told"},
      {std::nullopt, false, std::nullopt, "paired with a Tarvel"},
      {"Den", false, refused,
       "paired with Den; the account could not be told yet: The Tarvel refused. — the Tarvel said: busy"},
  };
  for (auto const& c : cases) EXPECT_EQ(commands::pairing_log_line(c.name, c.by_code, c.error), c.line);
}

TEST_F(TarvelActions, PairingArgumentsAreCheckedAddressFirst) {
  struct Case {
    Command cmd;
    std::string args, part;
  };
  // Three spaces count as an empty address, so the address is trimmed before it is measured, and
  // 256 characters is one over the limit. The code is not trimmed: " 123456" is refused for its
  // leading space. The case with both a short code and a blank address shows the order, since only
  // the address is named. A code sent as a number is not turned into a string.
  Case cases[] = {
      {&commands::cv_pair, "null", "address"},
      {&commands::cv_pair, R"({"address":"   "})", "address must be between 1 and 255 characters"},
      {&commands::cv_pair, R"({"address":")" + std::string(256, 'a') + R"("})", "address must be between 1 and 255"},
      {&commands::cv_pair_code, R"({"code":"12345","address":"127.0.0.1"})", "code must be exactly six digits"},
      {&commands::cv_pair_code, R"({"code":" 123456","address":"127.0.0.1"})", "code must be exactly six digits"},
      {&commands::cv_pair_code, R"({"code":"12","address":"  "})", "address must be between 1 and 255 characters"},
      {&commands::cv_pair_code, R"({"code":123456,"address":"127.0.0.1"})", "expected a string"},
  };
  for (auto const& c : cases) expect_invalid(call(c.cmd, c.args), c.part, c.args);
}

// Signed out throughout: pairing goes on without an account, and says so in the log.
TEST_F(TarvelActions, PairingOutcomes) {
  struct Case {
    std::string what;
    kit::PairMode mode;
    bool by_code;
    bool token_held;  // a token the Tarvel still takes is already stored
    std::string code;  // empty: success
    std::string message;
    std::optional<std::uint16_t> status;
    bool tokenless = false;  // approves, but sends no token
  };
  Case cases[] = {
      {"approved", kit::PairMode::approve, false, false, "", "", std::nullopt},
      {"approved without a token", kit::PairMode::approve, false, false, "error",
       "The Tarvel approved the pairing without returning a token.", std::nullopt, true},
      {"token still accepted", kit::PairMode::refuse, false, true, "", "", std::nullopt},
      {"by code", kit::PairMode::approve, true, false, "", "", std::nullopt},
      {"refused", kit::PairMode::refuse, false, false, "pair_refused", "", 403},
      {"nobody answers in time", kit::PairMode::hold, false, false, "pair_timeout",
       "Nobody approved the request in time. The prompt on the Tarvel can be dismissed.", std::nullopt},
      {"window shut", kit::PairMode::not_pairing, true, false, "not_pairing",
       "The pairing window is not open on the Tarvel.", 409},
  };
  for (auto const& c : cases) {
    // Each case has a fake Tarvel of its own, so the request counts at the end of the loop start
    // from zero and a mode or scripted answer cannot leak into the next case.
    kit::FakeTarvel tarvel(kit::FakeTarvelOptions{.name = "Den"});
    tarvel.set_pair_mode(c.mode);
    // This reply has an id but no token. The command must treat that as a failure and remember
    // nothing, since a record without a token could not be used to talk to the Tarvel.
    if (c.tokenless) tarvel.answer("POST", "/v1/pair/request", kit::Reply::json(200, R"({"id":4})"));
    auto fp = kit::AgentFixture::fingerprint_of(tarvel, "Den");
    // Tokens are stored under "tarvel-token." and the Tarvel's fingerprint. Clearing that name
    // first means the case alone decides whether a token is held when the command starts.
    ASSERT_TRUE(af.t.secrets().remove("tarvel-token." + fp));
    // The Tarvel is in refuse mode here, so the case can only succeed by finding that the stored
    // token still works. That is why it expects no pairing request at all further down, where the
    // other successes expect exactly one.
    if (c.token_held) ASSERT_TRUE(af.t.secrets().set("tarvel-token." + fp, tarvel.token()));
    // The log grows over the whole table. Keeping its length from before the command lets the
    // checks look at this case's lines only; otherwise the line of an earlier success would
    // satisfy a later case, and no failure could be shown to log nothing.
    auto log_before = log_text().size();
    // The form with a code puts a space on both sides of the address, so its success also shows
    // that the address is trimmed before it is used.
    std::string args = c.by_code ? R"({"code":"246810","address":" )" + tarvel.address() + R"( "})"
                                 : R"({"address":")" + tarvel.address() + R"("})";
    auto r = call(c.by_code ? &commands::cv_pair_code : &commands::cv_pair, args);
    auto stored = af.t.secrets().get("tarvel-token." + fp);
    // Read back from the file and not from the command's answer, so the check covers what a later
    // start of the program would find.
    auto records = tarvel::known::KnownTarvels::load(af.t.core().known_path);
    bool remembered = false;
    for (auto const& rec : records) remembered |= rec.fingerprint == fp;
    auto logged = log_text().substr(log_before);
    // A failed pairing leaves neither a record nor a log line. The status is compared as an
    // optional: 403 and 409 are passed on from the Tarvel, while a timeout or an approval without
    // a token must carry none.
    if (!c.code.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().message;
      if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message) << c.what;
      EXPECT_EQ(r.error().httpStatus, c.status) << c.what;
      EXPECT_FALSE(remembered) << c.what;
      EXPECT_EQ(logged, "") << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    auto entry = bj::parse(*r).as_object();
    // The service's id for a Tarvel comes from an account, and nobody is signed in, so the entry
    // has null there and is recognised by its fingerprint.
    EXPECT_EQ(entry.at("tarvelId"), nullptr) << c.what;
    EXPECT_EQ(entry.at("fingerprint").as_string(), fp) << c.what;
    EXPECT_EQ(entry.at("name").as_string(), "Den") << c.what;
    EXPECT_EQ(entry.at("here").at("paired"), true) << c.what;
    EXPECT_TRUE(remembered) << c.what;
    ASSERT_TRUE(stored && *stored) << c.what;
    EXPECT_EQ(**stored, tarvel.token()) << c.what;
    // Pairing by prompt and pairing by code use different paths. Adding the two counts shows that
    // one request was made in all, so the command neither repeated itself nor fell back from one
    // way to the other.
    std::size_t requests = tarvel_requests(tarvel, "POST", "/v1/pair/request") + tarvel_requests(tarvel, "POST", "/v1/pair");
    EXPECT_EQ(requests, c.token_held ? 0u : 1u) << c.what;
    std::string line = std::string("paired with Den") + (c.by_code ? " by its code" : "") +
                       "; nobody is signed in, so no account was told";
    EXPECT_NE(logged.find(line), std::string::npos) << c.what << ": " << logged;
    // The next case starts from an empty list.
    ASSERT_TRUE(tarvel::known::KnownTarvels::save(af.t.core().known_path, {}));
  }
}

TEST_F(TarvelActions, CancelHereThenAtTheService) {
  // The first id is in lower case and the second has the letter O, which ULIDs do not use; neither
  // is corrected, both are refused.
  for (auto args : {"null", R"({"jobId":"01hjob0000000000000000000a"})", R"({"jobId":"01HJOB000000000000000000A"})"})
    expect_invalid(call(&commands::cv_cancel, args), args == std::string("null") ? "jobId" : "jobId must be a ULID",
                   args);
  std::string args = std::string(R"({"jobId":")") + job_id + R"("})";

  // Running here: stopped here, twice without harm; once committed, too late. The service is never asked.
  af.agent()->record_answers(job_id, agent::PendingAnswers{true, false});
  auto handle = std::make_shared<core::JobCancel>();
  // A job listed in running_jobs is one this computer is working on, and cv_cancel looks there
  // first. The first cancel marks the handle as cancel_requested and drops the answers recorded
  // above; the second finds it already marked and still answers null.
  af.t.core().running_jobs.insert(job_id, handle);
  EXPECT_EQ(call(&commands::cv_cancel, args).value(), "null");
  EXPECT_TRUE(af.state().pending_answers.empty());
  EXPECT_EQ(call(&commands::cv_cancel, args).value(), "null");
  EXPECT_EQ(handle->state(), core::JobCancel::State::cancel_requested);
  // commit() marks the point after which a job can no longer be stopped. It returns true only if
  // no cancel came before, so a new handle is needed here: the first one has already been
  // cancelled. Inserting it under the same id has to replace the old handle for the next call to
  // see it.
  auto committed = std::make_shared<core::JobCancel>();
  ASSERT_TRUE(committed->commit());
  af.t.core().running_jobs.insert(job_id, committed);
  auto late = call(&commands::cv_cancel, args);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "too_late");
  EXPECT_EQ(late.error().message, "The build is already going to the Tarvel.");
  EXPECT_TRUE(af.service.requests("DELETE", "/v1/me/tarvel-jobs/*").empty());
  // With the id gone from running_jobs the same arguments no longer match a local job, and the
  // calls below go to the service.
  af.t.core().running_jobs.erase(job_id);

  // Elsewhere: the service cancels it, or refuses because it moved on and the job says why.
  af.sign_in();
  struct Case {
    std::optional<std::string> status;  // none: 409 and the job cannot be read; "" no refusal
    std::optional<unsigned> refusal;
    std::string code, message;
  };
  std::string started = "That install has already started, or already ended.";
  // On a 409 the job is read again and its status picks the answer. "cancelled" counts as success
  // because the wish is already fulfilled, ended jobs give too_late with their own sentence, and
  // jobs under way on another computer give error. A status without a sentence of its own, or a
  // job that cannot be read, falls back to the general text in started.
  Case cases[] = {
      {"queued", std::nullopt, "", ""},
      {"cancelled", 409, "", ""},
      {"failed", 409, "too_late", "That install has already ended: it did not go through."},
      {"expired", 409, "too_late", "That install has already ended: it waited too long to be picked up."},
      {"installed", 409, "too_late", "That install has already finished."},
      {"claimed", 409, "error",
       "Another computer is running that install. It can be stopped there, until the build starts going to the "
       "Tarvel."},
      {"downloading", 409, "error", ""},
      {"too_late", 409, "too_late", started},
      {std::nullopt, 409, "too_late", started},
      {"queued", 404, "api_unreachable", ""},
      {"queued", 500, "api_unreachable", ""},
  };
  for (auto const& c : cases) {
    std::string what = c.status.value_or("unreadable") + " " + std::to_string(c.refusal.value_or(200));
    if (c.status)
      af.service.put_job(bj::object{{"id", job_id}, {"tarvelId", "01T"}, {"appId", game_id}, {"status", *c.status}});
    if (c.refusal) af.service.script("DELETE", std::string("/v1/me/tarvel-jobs/") + job_id,
                                     kit::FakeService::error(*c.refusal, "conflict", "No."));
    // The fake may still hold the job that the case before put there under the same id, so reading
    // it has to be made to fail explicitly.
    if (!c.status) af.service.script("GET", std::string("/v1/me/tarvel-jobs/") + job_id,
                                     kit::FakeService::error(500, "oops", "Broken."));
    auto r = call(&commands::cv_cancel, args);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << what << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << what;
    // In the table this code only marks the refusals that are not about the job's progress, 404
    // and 500. The check is deliberately loose: whatever the code is, it must not claim that the
    // install was too late to stop.
    if (c.code == "api_unreachable") {
      EXPECT_NE(r.error().code, "too_late") << what;
      continue;
    }
    EXPECT_EQ(r.error().code, c.code) << what;
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message) << what;
  }
}

TEST_F(TarvelActions, LaunchAndStopOnTheTarvelsOwnAppId) {
  kit::FakeTarvel tarvel;
  af.pair(tarvel, tarvel_id);
  af.sign_in();
  library_with_game();
  std::string args = std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id + R"("})";

  expect_invalid(call(&commands::cv_launch, R"({"tarvelId":"x","appId":"y"})"), "tarvelId must be a ULID", "ids");
  expect_invalid(call(&commands::cv_stop, std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":"y"})"),
                 "appId must be a ULID", "app id");

  // In the library, not on the Tarvel: nothing is sent.
  auto missing = call(&commands::cv_launch, args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_installed");
  EXPECT_EQ(missing.error().message, "That game is not on that Tarvel.");

  // The Tarvel chooses its own app ids, and this one would change the URL if it were sent as it
  // is: /v1/apps/../launch can be folded into /v1/launch. The id therefore has to travel escaped,
  // as one path segment.
  tarvel.add_app(R"({"id":"..","packageName":"com.example.moss"})");
  EXPECT_EQ(call(&commands::cv_launch, args).value(), "null");
  EXPECT_EQ(call(&commands::cv_stop, args).value(), "null");
  std::vector<std::string> actions;
  for (auto const& r : tarvel.requests())
    if (r.method == "POST" && r.target.rfind("/v1/apps/", 0) == 0) {
      // The target is the request line as it was sent, with the escapes still in it. The path
      // would not do, since the fake matches it decoded, as the scripted answer for
      // /v1/apps/../launch below relies on.
      actions.push_back(r.target);
      EXPECT_EQ(r.body, "");
    }
  EXPECT_EQ(actions, (std::vector<std::string>{"/v1/apps/%2E%2E/launch", "/v1/apps/%2E%2E/stop"}));

  tarvel.answer("POST", "/v1/apps/../launch", kit::Reply::json(401, R"({"error":"unauthorized"})"));
  auto refused = call(&commands::cv_launch, args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "tarvel_unauthorized");
  EXPECT_EQ(refused.error().message, "The Tarvel no longer accepts this computer. Pair again.");
}

TEST_F(TarvelActions, InstallArgumentsAndTheJobsPageForm) {
  struct Case {
    std::string args, part;
  };
  // The second case has two bad ids and names tarvelId, so that one is checked first. A switch
  // needs a buildId even when removeFirst is set too. Leaving buildId out of a plain install is
  // allowed, but an explicit null is refused as not being a string.
  Case refused[] = {
      {"null", "tarvelId"},
      {R"({"tarvelId":"01htarve1ne000000000000aab","appId":"x"})", "tarvelId must be a ULID"},
      {std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":"01HAPP"})", "appId must be a ULID"},
      {std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id +
           R"(","switching":true,"removeFirst":true})",
       "a switch must name the buildId to switch to"},
      {std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id + R"(","buildId":"b1"})",
       "buildId must be a ULID"},
      {std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id + R"(","buildId":null})",
       "expected a string"},
  };
  for (auto const& c : refused) expect_invalid(call(&commands::cv_install, c.args), c.part, c.args);

  kit::FakeTarvel tarvel;
  af.pair(tarvel, tarvel_id);
  std::string args = std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id + R"("})";

  // A job the service did not leave queued goes back as it came, in the page's key order; nothing is claimed.
  af.sign_in();
  af.service.script("POST", "/v1/me/tarvel-jobs",
                    kit::Reply::json(201, std::string(R"({"zeta":1,"status":"installed","id":")") + job_id +
                                              R"(","appId":")" + game_id + R"(","tarvelId":")" + tarvel_id +
                                              R"(","alpha":{"b":[1.50]},"progress":0.5})"));
  auto done = call(&commands::cv_install, args);
  ASSERT_TRUE(done) << done.error().message;
  // The page's own keys come first in a fixed order, with null for buildId and tarvelMessage,
  // which the service did not send. The remaining keys follow sorted, alpha before zeta although
  // zeta came first. 1.50 keeps its last zero, so values are passed on as written and not read
  // into a number and printed again.
  EXPECT_EQ(*done, std::string(R"({"id":")") + job_id + R"(","tarvelId":")" + tarvel_id + R"(","appId":")" +
                       game_id + R"(","buildId":null,"status":"installed","progress":0.5,"tarvelMessage":null,)" +
                       R"("alpha":{"b":[1.50]},"zeta":1})");
  EXPECT_TRUE(af.service.requests("POST", "/v1/desktop/tarvel-jobs/*").empty());
  EXPECT_TRUE(af.state().pending_answers.empty());

  // Queued and the Tarvel free here: claimed at once, the answers taken by the claim. A cancel right after is
  // this computer's own, never another computer's.
  bj::object queued{{"id", "01HJ0B0000000000000000000B"}, {"tarvelId", tarvel_id}, {"appId", game_id},
                    {"status", "queued"}, {"kind", "install"}};
  af.service.put_job(queued);
  // The job is given to the fake twice: put_job makes it known under its id so that the claim can
  // find it, and the scripted reply makes the create call return that same job.
  af.service.script("POST", "/v1/me/tarvel-jobs", kit::Reply::json(201, bj::serialize(queued)));
  auto claimed = call(&commands::cv_install, args);
  ASSERT_TRUE(claimed) << claimed.error().message;
  auto job = bj::parse(*claimed).as_object();
  EXPECT_EQ(job.at("status").as_string(), "claimed");
  EXPECT_EQ(job.at("kind").as_string(), "install") << "the service's own keys go along";
  EXPECT_EQ(af.service.requests("POST", "/v1/desktop/tarvel-jobs/*").size(), 1u);
  EXPECT_TRUE(af.state().pending_answers.empty());
  auto cancel = call(&commands::cv_cancel, std::string(R"({"jobId":")") + std::string(job.at("id").as_string()) + R"("})");
  // The claimed job is already being worked on, so the cancel may arrive in time or after the
  // point of no return. Both are accepted; any other error would mean that the command did not
  // recognise the job as its own.
  if (!cancel) EXPECT_EQ(cancel.error().code, "too_late") << cancel.error().message;
}

using apptest::open_dialogs;
using apptest::pump_until;

// The same, with a real main window over which the questions open.
struct AskingActions : TarvelActions {
  // GTK is set up once for the whole suite and before any fixture is built, because the
  // constructor below already opens a window.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  AskingActions() {
    lib::mark_main_thread();
    apptest::open_main_window(*f.app);
  }
  // This body runs before the base fixture's members are destroyed, so the window is closed while
  // the app it belongs to still exists.
  ~AskingActions() override { apptest::close_main_window(*f.app); }

  // Runs the command while the main loop turns; `answer` presses the dialog's button (none: no dialog
  // expected).
  commands::Answer asked(Command c, std::string args, std::optional<int> answer) {
    // done is set only after out has been filled, so once this thread reads it as true the answer
    // is complete and can be read without a lock.
    std::optional<commands::Answer> out;
    std::atomic<bool> done{false};
    // The task and both references are parameters and not captures: a coroutine keeps its
    // parameters in its own frame, while captures belong to the lambda object, which is gone when
    // this function returns.
    auto run = [](runtime::Task<commands::Answer> t, std::optional<commands::Answer>& o,
                  std::atomic<bool>& d) -> runtime::Task<void> {
      o.emplace(co_await std::move(t));
      d = true;
    };
    // The command runs on the runtime's executor because this thread has to keep turning the GTK
    // loop; a dialog could neither appear nor be answered if it waited here for the task.
    runtime::spawn(af.t.rt().executor(), run(c(*f.app, std::move(args)), out, done));
    if (answer) {
      // Also stops when the command ends without asking, so a missing question shows up at once as
      // a wrong dialog count instead of using up the whole wait.
      EXPECT_TRUE(pump_until([&] { return !open_dialogs().empty() || done.load(); }));
      auto dialogs = open_dialogs();
      EXPECT_EQ(dialogs.size(), 1u);
      if (!dialogs.empty())
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialogs[0]), *answer)));
    }
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    EXPECT_TRUE(open_dialogs().empty() || !answer);
    return out ? *out : commands::Answer(core::CoreError::make(core::codes::error, "no answer"));
  }
};

TEST_F(AskingActions, ForgettingAfterTheUserAgreed) {
  kit::FakeTarvel tarvel;
  auto fp = af.pair(tarvel, tarvel_id);
  // A second record of the same Tarvel (an older copy), and another Tarvel that stays.
  af.pair(tarvel, std::nullopt);
  kit::FakeTarvel other(kit::FakeTarvelOptions{.name = "Den"});
  af.pair(other, "01HTARVE1NE000000000000AAC", "Den");
  std::string args = std::string(R"({"tarvelId":")") + tarvel_id + R"("})";
  // Kept as raw text, so the check after the refusal also notices a list that was rewritten with
  // the same records.
  auto file_before = apptest::read_text(af.t.core().known_path);

  auto no = asked(&commands::cv_unpair, args, GTK_RESPONSE_CANCEL);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().code, "declined");
  EXPECT_EQ(no.error().message, "Cancelled.");
  EXPECT_EQ(apptest::read_text(af.t.core().known_path), file_before);
  EXPECT_TRUE(af.t.secrets().get("tarvel-token." + fp).value());

  auto yes = asked(&commands::cv_unpair, args, GTK_RESPONSE_YES);
  ASSERT_TRUE(yes) << yes.error().message;
  EXPECT_EQ(*yes, "null");
  EXPECT_FALSE(af.t.secrets().get("tarvel-token." + fp).value());
  // Three records were written: two with the fingerprint of the first Tarvel, one with its id and
  // one without, and Den. Only Den may remain, so forgetting goes by fingerprint and not just by
  // the id in the request.
  auto left = tarvel::known::KnownTarvels::load(af.t.core().known_path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "Den");
  EXPECT_NE(log_text().find("a Tarvel was forgotten on this computer"), std::string::npos);

  // Asked again: the question still comes, then nobody knows it.
  auto gone = asked(&commands::cv_unpair, args, GTK_RESPONSE_YES);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "tarvel_unknown");

  // A hand-edited fingerprint: the store refuses the name and the record stays.
  auto list = tarvel::known::KnownTarvels::load(af.t.core().known_path);
  list[0].fingerprint = "not-a-fingerprint";
  ASSERT_TRUE(tarvel::known::KnownTarvels::save(af.t.core().known_path, list));
  auto bad = asked(&commands::cv_unpair, R"({"tarvelId":"01HTARVE1NE000000000000AAC"})", GTK_RESPONSE_YES);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "error");
  EXPECT_EQ(bad.error().message, "That is not a name a secret can be kept under.");
  EXPECT_EQ(tarvel::known::KnownTarvels::load(af.t.core().known_path).size(), 1u);
}

// A list that cannot be written (here a read-only bind mount over the file): the answer says so and the record
// stays, shown as the unpaired Tarvel it now is (its token went first).
TEST_F(AskingActions, ForgettingWithAListThatCannotBeWritten) {
  kit::FakeTarvel tarvel;
  auto fp = af.pair(tarvel, tarvel_id);
  auto const list = af.t.core().known_path.string();
  if (::mount(list.c_str(), list.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mounts here: " << std::strerror(errno);
  // Declared only once the first mount has worked, so that any way out of the test, a failed
  // ASSERT included, takes the mount away again. MNT_DETACH lets that succeed even while something
  // still has the file open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{list};
  // Linux ignores the read-only flag when a bind mount is first made, so it takes this second
  // call, a remount, to make the file read-only.
  ASSERT_EQ(::mount(nullptr, list.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto before = apptest::read_text(list);

  auto r = asked(&commands::cv_unpair, std::string(R"({"tarvelId":")") + tarvel_id + R"("})", GTK_RESPONSE_YES);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "error");
  // Only the start is compared, since the text in the brackets gives the cause and depends on the
  // system.
  EXPECT_EQ(r.error().message.rfind("This computer's list of Tarvels could not be written (", 0), 0u) << r.error().message;
  EXPECT_EQ(apptest::read_text(list), before);
  EXPECT_FALSE(af.t.secrets().get("tarvel-token." + fp).value());
  EXPECT_EQ(log_text().find("a Tarvel was forgotten"), std::string::npos);
}

TEST_F(AskingActions, RemovingAfterTheUserAgreed) {
  kit::FakeTarvel tarvel;
  af.pair(tarvel, tarvel_id);
  af.sign_in();
  library_with_game();
  tarvel.add_app(R"({"id":"moss.1","packageName":"com.example.moss"})");
  std::string args = std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id + R"("})";

  auto no = asked(&commands::cv_remove, args, GTK_RESPONSE_CANCEL);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().code, "declined");
  EXPECT_EQ(tarvel_requests(tarvel, "DELETE", "/v1/apps/moss.1"), 0u);
  EXPECT_EQ(log_text().find("a game was removed"), std::string::npos);

  // The refresh after the removal fails at the service: the removal still counts.
  af.service.script("PUT", "/v1/desktop/tarvels/*", kit::FakeService::error(500, "oops", "Broken."), 2);
  auto yes = asked(&commands::cv_remove, args, GTK_RESPONSE_YES);
  ASSERT_TRUE(yes) << yes.error().message;
  EXPECT_EQ(*yes, "null");
  EXPECT_EQ(tarvel_requests(tarvel, "DELETE", "/v1/apps/moss.1"), 1u);
  EXPECT_NE(log_text().find("a game was removed from a Tarvel, after its owner said so"), std::string::npos);
}

TEST_F(AskingActions, RemoveFirstAsksBeforeAnyJob) {
  kit::FakeTarvel tarvel;
  auto fp = af.pair(tarvel, tarvel_id);
  // Marked busy before any command runs: otherwise the agent could claim the job at once, and
  // claiming takes the pending answers that the end of the test wants to read.
  af.agent()->with_state([&](agent::AgentState& s) { s.busy_tarvels.insert(fp); });
  af.sign_in();
  std::string args = std::string(R"({"tarvelId":")") + tarvel_id + R"(","appId":")" + game_id +
                     R"(","removeFirst":true,"switching":true,"buildId":"01HBB00000000000000000000A"})";
  auto no = asked(&commands::cv_install, args, GTK_RESPONSE_CANCEL);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().code, "declined");
  // The request is complete and valid, so the refusal alone keeps the job from being created; an
  // answer given after the POST would leave a queued job behind.
  EXPECT_TRUE(af.service.requests("POST", "/v1/me/tarvel-jobs").empty());

  // Consent: the answers of the queued job are recorded as given, the switch folded into the removal. The
  // Tarvel is taken as busy here, so the job stays queued for the agent.
  auto yes = asked(&commands::cv_install, args, GTK_RESPONSE_YES);
  ASSERT_TRUE(yes) << yes.error().message;
  auto job = bj::parse(*yes).as_object();
  EXPECT_EQ(job.at("buildId").as_string(), "01HBB00000000000000000000A");
  EXPECT_EQ(job.at("status").as_string(), "queued");
  auto answers = af.state().pending_answers;
  ASSERT_EQ(answers.count(std::string(job.at("id").as_string())), 1u);
  // Both removeFirst and switching were true in the request, yet only the first of the two answers
  // is set. Removing the game already makes room for the other build, so the switch is not
  // recorded as a second consent.
  EXPECT_EQ(answers.begin()->second, (agent::PendingAnswers{true, false}));
}

}  // namespace
}  // namespace corvelle
