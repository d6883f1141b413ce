// The agent object and the pieces the rounds build on: this computer's name, schedules and reachability, the
// quiet hours and the back-off, the update watch file and its notice rules, desktop registration, starting an
// install, and the names a confirmation question shows. Against the fake service and fake Tarvels.
#include "agent/agent.hpp"
#include "agent/display_names.hpp"
#include "agent/policy.hpp"
#include "agent/registration.hpp"
#include "agent/update_watch.hpp"
#include "core/start_install.hpp"
#include "kit/agent_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace agent = corvelle::agent;
namespace cloud = corvelle::cloud;
namespace core = corvelle::core;
namespace kit = corvelle::kit;
namespace known = corvelle::tarvel::known;
using namespace std::chrono_literals;
using Op = kit::RecordingHost::Op;

namespace {

// The computer name is tried first and the host name second. Each is cut at its first dot and
// trimmed, and counts only if something is left; when neither gives anything the result is empty,
// not an empty string.
TEST(AgentPolicy, DesktopName) {
  struct Case {
    std::optional<std::string_view> computername;
    std::optional<std::string_view> host;
    std::optional<std::string> name;
  };
  // Declared before the table because the cases hold string views into it. Its 130 characters come
  // back as 120, the longest name allowed.
  std::string long_name(130, 'x');
  Case cases[] = {
      {"STUDY-PC", "box", "STUDY-PC"},
      {"  study.example.org", "box", "study"},       // cut before the first dot, then trimmed
      {"  ", "box.lan", "box"},                       // blank: the host name
      {".hidden", "box", "box"},                      // nothing before the dot: the host name
      {std::nullopt, " laptop ", "laptop"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {long_name, "box", std::string(120, 'x')},
      {"\u00e9t\u00e9 PC", "box", "\u00e9t\u00e9 PC"},  // characters, not bytes
  };
  for (auto const& c : cases)
    EXPECT_EQ(agent::desktop_name(c.computername, c.host), c.name)
        << c.computername.value_or("(none)") << " / " << c.host.value_or("(none)");
  // 119 letters and two accented ones make 121 characters in 123 bytes. The limit keeps 120
  // characters, which are 121 bytes; cutting at 120 bytes would split the first accented letter in
  // two.
  std::string u(119, 'a');
  u += "\u00e9\u00e9";
  EXPECT_EQ(agent::desktop_name(u, std::nullopt), u.substr(0, 119) + "\u00e9");

  // From this process: the variable when it gives a name, else the system's host name.
  ::setenv("COMPUTERNAME", " Box.lan ", 1);
  EXPECT_EQ(agent::desktop_name_from_system(), "Box");
  ::unsetenv("COMPUTERNAME");
  // Zeroed, and passed one byte short, so that the text stays terminated even if gethostname cuts
  // a long name without ending it.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The machine's name can't be known beforehand, so the expected value comes from desktop_name,
  // whose rules the table above has already checked.
  EXPECT_EQ(agent::desktop_name_from_system(), agent::desktop_name(std::nullopt, std::string_view(host)));
}

// Times are minutes of the day. The start belongs to the quiet hours and the end does not; a start
// later than the end runs over midnight, and a start equal to the end means no quiet hours at all.
TEST(AgentPolicy, QuietHours) {
  struct Case {
    std::uint32_t start, end, now;
    bool inside;
  };
  // For example 1380 to 60 is 23:00 to 01:00, so 1439 and 0 are inside while 60 is already
  // outside. In the last row 1620 and 1800 become 180 and 360, and 2880 twice becomes 0 to 0,
  // which is empty.
  Case cases[] = {
      {180, 360, 180, true},  {180, 360, 359, true},   {180, 360, 360, false}, {180, 360, 179, false},
      {1380, 60, 1380, true}, {1380, 60, 1439, true},  {1380, 60, 0, true},    {1380, 60, 59, true},
      {1380, 60, 60, false},  {1380, 60, 1379, false}, {300, 300, 300, false}, {300, 300, 0, false},
      // values of a day and more are taken modulo 1440
      {1620, 1800, 180, true}, {180, 360, 1620, true}, {1440, 60, 0, true},   {2880, 2880, 5, false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(agent::in_quiet_hours(c.start, c.end, c.now), c.inside) << c.start << "-" << c.end << " at " << c.now;
}

TEST(AgentPolicy, BackOffAndReachability) {
  std::vector<long> delays;
  std::optional<std::uint32_t> failures;
  // The count starts from no value, as for a Tarvel without a schedule. The delay doubles with
  // each failure from 60 s; the fifth would be 960 s and is held at the limit of 900 s.
  for (int i = 0; i < 7; ++i) {
    failures = agent::next_failures(failures);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(agent::retry_delay(60s, 900s, *failures)).count());
  }
  EXPECT_EQ(delays, (std::vector<long>{60, 120, 240, 480, 900, 900, 900}));
  // The count stays at its maximum, since wrapping round to 0 would make a Tarvel that has long
  // been silent look like one without failures.
  EXPECT_EQ(agent::next_failures(UINT32_MAX), UINT32_MAX);
  // The limit of 100000 s is set high on purpose, so that the stop of the exponent decides the
  // result: 60 s times 1024 is 61440 s, still below the limit.
  EXPECT_EQ(agent::retry_delay(60s, 100000s, 40), 60s * 1024);  // the exponent stops at 10

  using R = agent::Reach;
  struct Case {
    R before, after;
    bool changed;
  };
  // Unknown is treated like reachable: a first success changes nothing, while a first failure
  // does.
  Case cases[] = {{R::unknown, R::reachable, false},   {R::unknown, R::unreachable, true},
                  {R::reachable, R::unreachable, true}, {R::unreachable, R::reachable, true},
                  {R::reachable, R::reachable, false},  {R::unreachable, R::unreachable, false}};
  for (auto const& c : cases) EXPECT_EQ(agent::reachability_changed(c.before, c.after), c.changed);
}

// A heartbeat may be skipped only when an earlier registration is younger than the period and
// carried the same background setting and the same update failure. Any difference has to reach the
// service at once, however recent the last one was.
TEST(AgentPolicy, HeartbeatSkip) {
  auto t0 = agent::TimePoint(1000s);
  core::UpdateFailure f{"download", "1.5.0"};
  agent::Registration last{t0, true, f};
  struct Case {
    std::optional<agent::Registration> last;
    agent::Duration age;
    bool background;
    std::optional<core::UpdateFailure> failure;
    bool skip;
  };
  Case cases[] = {
      {std::nullopt, 0s, true, f, false},
      {last, 59s, true, f, true},
      {last, 60s, true, f, false},                                   // as old as the period
      {last, 10s, false, f, false},                                  // background changed
      {last, 10s, true, std::nullopt, false},                        // failure gone
      {last, 10s, true, core::UpdateFailure{"download", "1.6.0"}, false},
      {agent::Registration{t0, true, std::nullopt}, 10s, true, std::nullopt, true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(agent::heartbeat_skippable(c.last, t0 + c.age, 60s, c.background, c.failure), c.skip);
}

TEST(AgentObject, SchedulesWakeAndForget) {
  kit::AgentFixture f;
  auto const& a = f.agent();
  auto t = f.clock.now();
  // A new entry counts as reachable: becoming reachable is no news, becoming unreachable is.
  EXPECT_FALSE(a->schedule_tarvel_reachable("fp1", t, 0, agent::Reach::reachable));
  // The return value says whether the reachability changed, which is how a caller knows that there
  // is something to announce.
  EXPECT_TRUE(a->schedule_tarvel_reachable("fp2", t, 0, agent::Reach::unreachable));
  a->schedule_tarvel("fp2", t + 60s, 3);  // keeps the reachability
  a->schedule_tarvel("fp3", t, 0);
  auto s = f.state();
  EXPECT_EQ(s.schedules.at("fp2"), (agent::TarvelSchedule{t + 60s, 3, agent::Reach::unreachable}));
  EXPECT_EQ(s.schedules.at("fp3").reachable, agent::Reach::unknown);
  // True only because the plain schedule_tarvel call above left fp2 marked unreachable; had it
  // reset the mark to unknown, this would be no change.
  EXPECT_TRUE(a->schedule_tarvel_reachable("fp2", t, 0, agent::Reach::reachable));

  a->record_answers("J1", {true, false});
  a->record_answers("J1", {false, true});  // replaces both answers
  a->record_answers("J2", {true, true});
  a->drop_answers("J2");
  EXPECT_EQ(f.state().pending_answers, (std::map<std::string, agent::PendingAnswers>{{"J1", {false, true}}}));
  EXPECT_FALSE(a->installing_here());
  // installing_here has no flag of its own here: one entry in busy_tarvels is enough to turn it
  // on.
  a->with_state([](agent::AgentState& st) { st.busy_tarvels.insert("fp1"); });
  EXPECT_TRUE(a->installing_here());

  // A wake forgets the last queue read and wakes the loop, the ask poller and the realtime task once each.
  a->with_state([&](agent::AgentState& st) {
    st.jobs_read_at = t;
    st.desktop_id = "D";
    st.first_round_done = true;
  });
  // Two wakes before anyone takes the signal leave a single one, so the second try_take finds
  // nothing. The reconnect signal is not part of a wake.
  a->wake();
  a->wake();
  EXPECT_FALSE(f.state().jobs_read_at);
  EXPECT_TRUE(a->wake_signal.try_take());
  EXPECT_FALSE(a->wake_signal.try_take());
  EXPECT_TRUE(a->rings->poll_signal.try_take());
  EXPECT_TRUE(a->realtime->wake.try_take());
  EXPECT_FALSE(a->realtime->reconnect.try_take());

  // What belongs to the account goes: the desktop id, the first round mark and the pending
  // answers. Reconnect is raised as well, which wake left alone.
  a->forget_account();
  s = f.state();
  EXPECT_FALSE(s.desktop_id);
  EXPECT_FALSE(s.first_round_done);
  EXPECT_TRUE(s.pending_answers.empty());
  EXPECT_EQ(s.schedules.size(), 3u);  // the process's sets stay
  EXPECT_TRUE(a->realtime->reconnect.try_take());
  // No update or feedback question is open, so all slots are free: three for updates and one for
  // feedback.
  EXPECT_EQ(a->rings->update_slots.permits(), 3u);
  EXPECT_EQ(a->rings->feedback_slots.permits(), 1u);
}

// ---- update watch ----

TEST(UpdateWatch, FileFormAndReading) {
  // Keys are given out of order on purpose. The text must list fa before fb and A:beta before
  // A:stable, so equal watches give equal files, and a Tarvel without builds keeps its empty
  // object.
  agent::UpdateWatch w{"U1", {{"fb", {{"A:stable", "B2"}, {"A:beta", "B1"}}}, {"fa", {}}}};
  EXPECT_EQ(agent::update_watch_text(w), "{\n  \"userId\": \"U1\",\n  \"tarvels\": {\n    \"fa\": {},\n    \"fb\": {\n"
                                         "      \"A:beta\": \"B1\",\n      \"A:stable\": \"B2\"\n    }\n  }\n}");
  EXPECT_EQ(agent::update_watch_text({}), "{\n  \"userId\": null,\n  \"tarvels\": {}\n}");
  EXPECT_EQ(agent::parse_update_watch(agent::update_watch_text(w)), w);

  struct Case {
    std::string text;
    std::optional<agent::UpdateWatch> watch;
  };
  // An array is read by position, user id first and Tarvels second. In an object, unknown keys are
  // passed over and missing ones keep their defaults, but a repeated key or a value of the wrong
  // type rejects the whole text.
  Case cases[] = {
      {R"(["U2",{"f":{"k":"v"}}])", agent::UpdateWatch{"U2", {{"f", {{"k", "v"}}}}}},
      {R"({"other":1,"userId":"U"})", agent::UpdateWatch{"U", {}}},
      {R"({})", agent::UpdateWatch{}},
      {R"({"userId":null})", agent::UpdateWatch{}},
      {R"({"userId":"a","userId":"b"})", std::nullopt},  // a key given twice
      {R"({"tarvels":{"f":{"k":5}}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(agent::parse_update_watch(c.text), c.watch) << c.text;

  kit::TestCore t;
  auto path = t.data_dir() / "sub" / "update-watch.json";
  EXPECT_EQ(agent::read_update_watch(path), agent::UpdateWatch{});  // missing
  kit::TestCore::write_file(path, "{{{ not json");
  // A damaged file reads like a missing one. The cost is small: the next look at the builds finds
  // nothing to compare with, so it records the heads without announcing them.
  EXPECT_EQ(agent::read_update_watch(path), agent::UpdateWatch{});
  ::chmod(path.parent_path().c_str(), 0755);
  std::filesystem::remove_all(t.data_dir());
  // The whole data folder was just removed, so the write has to create the folders on the way as
  // well as the file.
  ASSERT_TRUE(agent::write_update_watch(path, w));
  EXPECT_EQ(agent::read_update_watch(path), w);
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &dir), 0);
  // The mask leaves out the file type bits of st_mode. The file and its folder must be open to
  // their owner alone.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  int left = 0;
  for (auto const& e : std::filesystem::directory_iterator(path.parent_path())) left += e.path() != path;
  EXPECT_EQ(left, 0);  // no temporary file stays behind
}

cloud::Library library(std::string const& json) { return corvelle::json::read<cloud::Library>(json).value(); }

TEST(UpdateWatch, CandidatesAndNotices) {
  // Five entries give three candidates. E names no channel, and the second A repeats an id and has
  // no tarvel member. For A the head build is B2 while the channel's latest is B9, so the version
  // has to be looked up by the head's id and not taken from the newest build.
  auto lib = library(R"({"teams":[{"apps":[
    {"id":"A","name":"Alpha","platform":"android","packageName":"a",
     "channels":[{"slug":"stable","modelBuilds":[{"id":"B2","versionName":" 2.0 ","versionCode":2,"size":1,"sha256":"x"}],
                  "latestBuild":{"id":"B9","versionName":"9","versionCode":9,"size":1,"sha256":"x"}}],
     "tarvel":{"channelSlug":"stable","status":{"status":"update_available"},"headBuildId":"B2"}},
    {"id":"C","name":"Gamma","platform":"android","packageName":"c",
     "channels":[{"slug":"beta","latestBuild":{"id":"C3","versionName":"  ","versionCode":3,"size":1,"sha256":"x"}}],
     "tarvel":{"channelSlug":"beta","status":{"status":"installed"},"headBuildId":"C3"}},
    {"id":"D","name":"Delta","platform":"web","packageName":"d",
     "tarvel":{"channelSlug":"stable","status":{"status":"not_installed"},"headBuildId":"D1"}},
    {"id":"E","name":"Eps","platform":"web","packageName":"e","tarvel":{"status":{"status":"installed"},"headBuildId":"E1"}}
  ]},{"apps":[{"id":"A","name":"Again","platform":"android","packageName":"a"}]}]})");
  auto c = agent::build_candidates(lib);
  // Fatal on a wrong count, because the lines below index the candidates directly.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].version, "2.0");        // from the channel's model builds, trimmed
  EXPECT_EQ(c[1].version, std::nullopt);  // blank
  EXPECT_EQ(c[2].version, std::nullopt);  // no such channel

  // First look: only recorded.
  auto first = agent::look_at_builds({}, "U", "fp", c);
  EXPECT_TRUE(first.notices.empty());
  ASSERT_TRUE(first.to_write);
  EXPECT_EQ(first.to_write->tarvels.at("fp"), (agent::SeenBuilds{{"A:stable", "B2"}, {"C:beta", "C3"}, {"D:stable", "D1"}}));

  // Same builds: nothing to write, nothing to say.
  auto same = agent::look_at_builds(*first.to_write, "U", "fp", c);
  // An empty to_write tells the caller that the file on disk is already right.
  EXPECT_FALSE(same.to_write);
  EXPECT_TRUE(same.notices.empty());

  // New heads for all three: the installed and update_available games are announced, the others not.
  agent::UpdateWatch older = *first.to_write;
  // All three heads differ from the candidates, as with A going from B1 to B2. D is not installed
  // on the Tarvel, so its change stays unannounced. Z:gone matches no candidate and has to
  // disappear from the new watch.
  older.tarvels["fp"] = {{"A:stable", "B1"}, {"C:beta", "C2"}, {"D:stable", "D0"}, {"Z:gone", "Z1"}};
  older.tarvels["other"] = {{"k", "v"}};
  auto newer = agent::look_at_builds(older, "U", "fp", c);
  ASSERT_EQ(newer.notices.size(), 2u);
  EXPECT_EQ(newer.notices[0].app_id, "A");
  EXPECT_EQ(newer.notices[1].app_id, "C");
  ASSERT_TRUE(newer.to_write);
  EXPECT_FALSE(newer.to_write->tarvels.at("fp").contains("Z:gone"));
  // A look at one Tarvel replaces that Tarvel's entry and carries the others over unchanged.
  EXPECT_TRUE(newer.to_write->tarvels.contains("other"));

  // Another user: the watch starts over and nothing is announced.
  auto other_user = agent::look_at_builds(older, "V", "fp", c);
  EXPECT_TRUE(other_user.notices.empty());
  ASSERT_TRUE(other_user.to_write);
  EXPECT_EQ(other_user.to_write->user_id, "V");
  EXPECT_FALSE(other_user.to_write->tarvels.contains("other"));

  agent::UpdateWatch pruned = older;
  // The result says whether anything was removed. With both Tarvels still paired the watch stays
  // as it is; when only one is kept, fp goes and the user id remains.
  EXPECT_FALSE(agent::prune_watch(pruned, {"fp", "other"}));
  EXPECT_TRUE(agent::prune_watch(pruned, {"other"}));
  EXPECT_EQ(pruned.tarvels.size(), 1u);
  EXPECT_EQ(pruned.user_id, "U");
}

// ---- registration ----

TEST(Registration, Bodies) {
  // The two optional parts are treated differently: a missing name is sent as null, while a
  // missing update failure leaves its key out altogether.
  EXPECT_EQ(agent::registration_body(std::nullopt, "1.4.0", false, std::nullopt),
            R"({"name":null,"platform":"linux","version":"1.4.0","bridge":1,"background":false})");
  EXPECT_EQ(agent::registration_body("Study", "1.4.0", true, core::UpdateFailure{"signature", "1.5.0"}),
            R"({"name":"Study","platform":"linux","version":"1.4.0","bridge":1,"background":true,)"
            R"("updateFailure":{"reason":"signature","version":"1.5.0"}})");
}

TEST(Registration, CachesKeepsAndForgets) {
  {
    // A fixture of its own that never signs in. The call must fail as signed out and must not
    // leave an id in the state.
    kit::AgentFixture nobody;
    auto none = nobody.run(agent::desktop_id(nobody.agent()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, core::codes::signed_out);
    EXPECT_FALSE(nobody.state().desktop_id);
  }

  kit::AgentFixture f;
  auto const& a = f.agent();
  f.sign_in();
  // Set before the first call, so that the body checked below shows both values being read from
  // the Host.
  f.host->set_background_enabled(true);
  f.host->set_update_failure(core::UpdateFailure{"download", "1.5.0"});
  auto id = f.run(agent::desktop_id(a));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "01HDESKTOP0000000000000000");
  auto sent = f.service.requests("PUT", "/v1/desktop");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"name":"Study","platform":"linux","version":"1.4.0","bridge":1,"background":true,)"
                          R"("updateFailure":{"reason":"download","version":"1.5.0"}})");
  auto s = f.state();
  ASSERT_TRUE(s.last_registration);
  // Exact equality works because the fixture's clock moves only when the test advances it.
  EXPECT_EQ(s.last_registration->at, f.clock.now());
  EXPECT_TRUE(s.last_registration->background);

  // Cached: no request, no Host call.
  f.host->clear();
  EXPECT_EQ(f.run(agent::desktop_id(a)).value(), *id);
  EXPECT_EQ(f.service.requests("PUT", "/v1/desktop").size(), 1u);
  EXPECT_TRUE(f.host->calls().empty());

  // A failed heartbeat and a reply without an id keep the earlier id and registration.
  f.clock.advance(5s);
  // The two scripted replies are used up in order: the 503 by the first register_desktop call, the
  // reply without an id by the second.
  f.service.script("PUT", "/v1/desktop", kit::FakeService::error(503, "down", "Down for a moment."));
  f.service.script("PUT", "/v1/desktop", kit::Reply::json(200, R"({"name":"x"})"));
  EXPECT_FALSE(f.run(agent::register_desktop(a)));
  EXPECT_FALSE(f.run(agent::register_desktop(a)));
  s = f.state();
  EXPECT_EQ(s.desktop_id, *id);
  // The clock is 5 s further on, so the old time shows that neither failure counted as a
  // registration; otherwise the next heartbeat could be skipped wrongly.
  EXPECT_EQ(s.last_registration->at, f.clock.now() - 5s);
  EXPECT_EQ(f.run(agent::desktop_id(a)).value(), *id);

  // A reply with more keys is taken.
  f.service.script("PUT", "/v1/desktop", kit::Reply::json(200, R"({"id":"01HDESK2","extra":[1,2],"online":true})"));
  // Unlike desktop_id, register_desktop sends a request even when an id is cached, and the new id
  // takes the place of the old one.
  EXPECT_EQ(f.run(agent::register_desktop(a)).value(), "01HDESK2");

  // After forgetting the account the next call registers again.
  a->forget_account();
  // The fake service answers with its usual id again; 01HDESK2 here would mean that the cached id
  // had outlived the account.
  EXPECT_EQ(f.run(agent::desktop_id(a)).value(), *id);
  // Five in all: the first registration, the two that failed, the one with more keys and the one
  // after forgetting.
  EXPECT_EQ(f.service.requests("PUT", "/v1/desktop").size(), 5u);
}

// ---- starting an install ----

struct StartInstall : ::testing::Test {
  kit::AgentFixture f;
  kit::FakeTarvel tarvel;
  core::Core& core() { return f.t.core(); }
  auto start(std::string key) {
    return f.run(core::start_install(core(), std::move(key), "01HAPP0000000000000000000A", std::string("01HBUILD1"),
                                     cloud::JobSource::desktop));
  }
};

TEST_F(StartInstall, Cases) {
  f.sign_in();
  EXPECT_EQ(start("nobody").error(), core::CoreError::make(core::codes::tarvel_unknown,
                                                           "This computer does not know that Tarvel."));

  // Known with a stored service id: the Tarvel is not contacted (it is not even listening at that address).
  auto fp = f.pair(tarvel, "01HTARVELSTORED");
  tarvel.answer("GET", "/tarvel/info", kit::Reply::json(500, "{}"));
  auto job = start(fp);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "queued");
  EXPECT_EQ(job->tarvel_id, "01HTARVELSTORED");
  EXPECT_TRUE(tarvel.requests().empty());
  auto created = f.service.requests("POST", "/v1/me/tarvel-jobs");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body,
            R"({"tarvelId":"01HTARVELSTORED","appId":"01HAPP0000000000000000000A","buildId":"01HBUILD1","source":"desktop"})");

  // A 404 for the stored id: one sync, one more creation with the new id, which is stored.
  tarvel.answer("GET", "/tarvel/info", kit::Reply::json(200, R"({"name":"Living room","model":"Tarvel One","os":"TarvelOS 3.1"})"));
  // The scripted 404 serves one request, so the second creation gets the fake's normal answer.
  f.service.script("POST", "/v1/me/tarvel-jobs", kit::FakeService::error(404, "not_found", "No such Tarvel."));
  auto retried = start(fp);
  ASSERT_TRUE(retried) << retried.error();
  // Loaded from the file again, which shows that the new id was saved and not just used for this
  // one job.
  auto fresh = known::KnownTarvels::load(core().known_path).at(0).tarvel_id;
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "01HTARVELSTORED");
  EXPECT_EQ(retried->tarvel_id, *fresh);
  EXPECT_EQ(f.service.requests("PUT", "/v1/desktop/tarvels/" + fp).size(), 1u);

  // Without a stored id the sync comes first; a 404 after that sync is final.
  kit::AgentFixture g;
  g.sign_in();
  kit::FakeTarvel off;
  auto off_fp = g.pair(off, std::nullopt, "Bedroom");
  off.answer("GET", "/tarvel/info", kit::Reply{.no_reply = true});
  // This 404 stays unused during the first attempt, because the sync fails before any job is
  // created. The second attempt, with the Tarvel answering, is the one that meets it.
  g.service.script("POST", "/v1/me/tarvel-jobs", kit::FakeService::error(404, "not_found", "No such Tarvel."));
  auto unreachable = g.run(core::start_install(g.t.core(), off_fp, "A", std::nullopt, cloud::JobSource::automatic));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, core::codes::tarvel_unreachable);
  EXPECT_TRUE(g.service.requests("POST", "/v1/me/tarvel-jobs").empty());
  off.answer("GET", "/tarvel/info", kit::Reply::json(200, R"({"name":"Bedroom","model":"Tarvel One"})"));
  auto gone = g.run(core::start_install(g.t.core(), off_fp, "A", std::nullopt, cloud::JobSource::automatic));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No such Tarvel.");
  // One creation and no more: the id was fresh from a sync, so another sync could not help. Only
  // an id stored earlier earns the retry seen above.
  EXPECT_EQ(g.service.requests("POST", "/v1/me/tarvel-jobs").size(), 1u);

  // Known only by an earlier tool's token: not paired here.
  kit::AgentFixture h;
  h.sign_in();
  auto legacy_fp = h.pair(tarvel, "01HT");
  // Without this entry the Tarvel is still on record, and the older token file names its address.
  // It therefore counts as known, and the error asks for pairing instead of calling the Tarvel
  // unknown.
  ASSERT_TRUE(h.t.secrets().remove("tarvel-token." + legacy_fp));
  kit::TestCore::write_file(h.t.legacy_config() / "tokens.json", R"({")" + tarvel.address() + R"(":"tok-3f9a"})");
  EXPECT_EQ(h.run(core::start_install(h.t.core(), legacy_fp, "A", std::nullopt, cloud::JobSource::desktop)).error(),
            core::CoreError::make(core::codes::not_paired, "Pair this Tarvel first."));
}

// ---- names for confirmation questions ----

TEST(DisplayNames, TarvelAndGame) {
  kit::AgentFixture f;
  kit::FakeTarvel a, b;
  // Names are stored with their blanks and trimmed when shown. The second Tarvel's name is nothing
  // but blanks, so it yields no name.
  auto fa = f.pair(a, "01HTA", "  Den  ");
  auto fb = f.pair(b, "01HTB", "   ");
  f.sign_in();
  f.service.set_library(boost::json::parse(
      R"({"teams":[{"apps":[{"id":"G1","name":" Skyline ","platform":"android","packageName":"s"},{"id":"G2","name":"  ","platform":"web","packageName":"t"}]}]})"));
  struct Case {
    std::string key;
    std::optional<std::string> app;
    std::optional<std::string> tarvel, game;
  };
  // A Tarvel is found by its fingerprint or by its service id. The two halves are independent: an
  // address finds no Tarvel but still gives Skyline, and the unknown game G9 just leaves its name
  // empty.
  Case cases[] = {
      {fa, "G1", "Den", "Skyline"}, {"01HTA", std::nullopt, "Den", std::nullopt}, {fb, "G2", std::nullopt, std::nullopt},
      {"01HTB", "G9", std::nullopt, std::nullopt}, {a.address(), "G1", std::nullopt, "Skyline"},  // an address does not match
  };
  for (auto const& c : cases) {
    auto n = f.run(agent::display_names(f.t.core(), c.key, c.app));
    EXPECT_EQ(n.tarvel, c.tarvel) << c.key;
    EXPECT_EQ(n.game, c.game) << c.key;
  }
  // The library out of reach leaves only the game's name out; no Tarvel is asked.
  f.service.script("GET", "/v1/me/library", kit::FakeService::error(500, "oops", "Oops."));
  // The Tarvel's name comes from this computer's own records, so a failing service cannot take it
  // away, and the question can still be shown with the part that is known.
  auto n = f.run(agent::display_names(f.t.core(), fa, std::string("G1")));
  EXPECT_EQ(n.tarvel, "Den");
  EXPECT_FALSE(n.game);
  EXPECT_TRUE(a.requests().empty());
}

}  // namespace
