// Update and feedback asks: the runner against fake Tarvels (their apps and log streams), the fake service and
// the recording Host; the poller's take-up rules as a table; and the poller's reads, back-off and failure lines
// against the fake service.
#include "cloud/session.hpp"
#include "util/clock.hpp"
#include "kit/agent_fixture.hpp"
#include "kit/eventually.hpp"
#include "agent/rings_task.hpp"
#include "rings/poller.hpp"
#include "rings/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

using namespace corvelle;
using namespace std::chrono_literals;
using cloud::RingPurpose;
using runtime::Task;

namespace {

const std::string code = "0123456789abcdef0123456789abcdef";
const std::string package = "com.example.game";
const std::string tarvel_a = "01HTARVELA0000000000000000";
const std::string tarvel_b = "01HTARVELB0000000000000000";

const std::string web_app = R"({"id":"app-1","packageId":"com.example.game","name":"Game","kind":"web"})";
const std::string native_app = R"({"id":"com.example.game","packageName":"com.example.game","name":"Game"})";

std::string line(std::string tag, std::string message) {
  boost::json::object o{{"tag", tag}, {"level", "I"}, {"message", message}};
  return boost::json::serialize(o);
}

class Rings : public ::testing::Test {
 protected:
  kit::AgentFixture f{kit::AgentFixtureOptions{.stepped = false}};

  std::shared_ptr<cloud::UpdateRing> ring(RingPurpose purpose, std::vector<std::string> tarvels,
                                          std::string ask = "ask-1") {
    auto r = std::make_shared<cloud::UpdateRing>();
    r->ask = std::move(ask);
    r->purpose = purpose;
    r->app_id = "01HAPP00000000000000000000";
    r->package_name = package;
    r->code = code;
    r->tarvels = std::move(tarvels);
    r->until = core::now_unix_ms() + 60'000;
    return r;
  }

  // Registers the ask as the poller would and gives a runner's assignment for one Tarvel.
  rings::AskAssignment assignment(std::shared_ptr<cloud::UpdateRing> r, std::string tarvel_id, std::string fingerprint,
                                  std::chrono::milliseconds wait) {
    auto rings = f.agent()->rings;
    std::shared_ptr<runtime::Signal> cancel;
    {
      std::lock_guard lk(rings->inner_mu);
      auto& entry = rings->inner.asks[r->ask];
      if (!entry.cancel) entry.cancel = std::make_shared<runtime::Signal>();
      entry.targets.insert(tarvel_id);
      cancel = entry.cancel;
    }
    rings::AskAssignment a;
    a.tarvel_id = std::move(tarvel_id);
    a.fingerprint = std::move(fingerprint);
    a.tarvel_name = "Living room";
    a.deadline = std::chrono::steady_clock::now() + wait;
    a.rings = rings;
    a.core = f.t.core_ptr();
    a.host = f.host;
    a.ring = std::move(r);
    a.cancel = cancel;
    return a;
  }

  std::future<void> spawn(rings::AskAssignment a) {
    return boost::asio::co_spawn(runtime::task_executor(f.t.rt().executor()), rings::run_ask(std::move(a)),
                                 boost::asio::use_future);
  }

  // Pairs the Tarvel as the only known one: earlier fakes of a test had the same fingerprint elsewhere.
  std::string pair_only(kit::FakeTarvel const& tarvel, std::string const& tarvel_id) {
    std::filesystem::remove(f.t.core().known_path);
    return f.pair(tarvel, tarvel_id);
  }

  std::vector<kit::RecordedRequest> answers() { return f.service.requests("POST", "/v1/desktop/update-rings/*"); }
};

kit::Reply reset_reply() {
  kit::Reply r;
  r.no_reply = true;
  r.cut = kit::Reply::Cut::reset;
  return r;
}

}  // namespace

// One runner per row: the purpose, the game on the Tarvel, whether its log carries the ask's line, and how the
// service takes the answer, each checked by the runner's one log line and what was posted.
TEST_F(Rings, RunnerOutcomes) {
  f.sign_in();
  enum class App { web, native, absent };
  struct Case {
    const char* what;
    RingPurpose purpose;
    App app;
    bool line_written;
    std::optional<kit::Reply> answer;  // none: the fake's own 200
    std::string want_log;
    std::size_t want_posts;
    kit::LogScript::End end = kit::LogScript::End::hold;
  };
  const std::string other_stream_line = line("TarvelWebApp:app-1", "[Corvelle] update-check " + std::string(32, 'f'));
  const Case cases[] = {
      {"update, web game, seen", RingPurpose::update, App::web, true, std::nullopt,
       "update ask for com.example.game answered: its card is on Living room", 1},
      {"feedback, web game, seen", RingPurpose::feedback, App::web, true, std::nullopt,
       "feedback ask for com.example.game answered: it was asked from Living room", 1},
      {"feedback, native game, seen under the product's tag", RingPurpose::feedback, App::native, true, std::nullopt,
       "feedback ask for com.example.game answered: it was asked from Living room", 1},
      {"update, native game", RingPurpose::update, App::native, true, std::nullopt,
       "update ask for com.example.game not looked for on Living room: That game is not on that Tarvel.", 0},
      {"update, no such game", RingPurpose::update, App::absent, true, std::nullopt,
       "update ask for com.example.game not looked for on Living room: That game is not on that Tarvel.", 0},
      {"feedback, no such game", RingPurpose::feedback, App::absent, true, std::nullopt,
       "feedback ask for com.example.game not looked for on Living room: That game is not on that Tarvel.", 0},
      {"update, line never written", RingPurpose::update, App::web, false, std::nullopt,
       "update ask for com.example.game: not seen in its log on Living room before the ask ended", 0},
      {"answer refused 403", RingPurpose::update, App::web, true, kit::FakeService::error(403, "forbidden", "No."),
       "update ask for com.example.game seen on Living room, and needed no answer from here (forbidden)", 1},
      {"answer refused 409", RingPurpose::feedback, App::web, true,
       kit::FakeService::error(409, "already_answered", "Taken."),
       "feedback ask for com.example.game seen on Living room, and needed no answer from here (already_answered)", 1},
      {"answer fails 500", RingPurpose::update, App::web, true, kit::FakeService::error(500, "oops", "Service down."),
       "update ask for com.example.game seen on Living room, and the answer did not go: Service down.", 1},
      {"log dropped mid-watch", RingPurpose::update, App::web, false, std::nullopt,
       "update ask for com.example.game not looked for on Living room: the Tarvel dropped the log without a word", 0,
       kit::LogScript::End::drop},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    f.host->clear();
    f.service.clear_log();
    kit::FakeTarvel tarvel;
    auto fp = pair_only(tarvel, tarvel_a);
    if (c.app == App::web) tarvel.add_app(web_app);
    if (c.app == App::native) tarvel.add_app(native_app);
    kit::LogScript script;
    std::string tag = c.app == App::native ? "Corvelle" : "TarvelWebApp:app-1";
    std::string marker = c.purpose == RingPurpose::update ? "[Corvelle] update-check " : "[Corvelle] feedback-check ";
    script.lines = {"not json", other_stream_line, line("Other", marker + code)};
    if (c.line_written) script.lines.push_back(line(tag, "the game says " + marker + code + "  "));
    script.end = c.end;
    tarvel.script_logs(script);
    std::string ask = "ask-" + std::to_string(++n);
    if (c.answer) f.service.script("POST", "/v1/desktop/update-rings/" + ask, *c.answer);
    auto done = spawn(assignment(ring(c.purpose, {tarvel_a}, ask), tarvel_a, fp, 1500ms));
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(f.host->logs(), std::vector<std::string>{c.want_log});
    auto posts = answers();
    ASSERT_EQ(posts.size(), c.want_posts);
    if (!posts.empty()) {
      EXPECT_EQ(posts[0].path, "/v1/desktop/update-rings/" + ask);
      EXPECT_EQ(posts[0].body, R"({"tarvel":")" + tarvel_a + R"("})");
    }
    if (c.app == App::native && c.purpose == RingPurpose::feedback) {
      auto logs_opened = tarvel.requests();
      auto it = std::find_if(logs_opened.begin(), logs_opened.end(),
                             [](auto const& r) { return r.path == "/v1/logs"; });
      ASSERT_NE(it, logs_opened.end());
      EXPECT_EQ(it->query_value("package"), "com.example.game");
      EXPECT_EQ(it->query_value("tag"), "Corvelle");
    }
    EXPECT_TRUE(kit::eventually([&] { return tarvel.open_logs() == 0; }));
  }
}

// Failures of the Tarvel and of the answer's network: a refused log, an unreachable Tarvel, and an answer
// that cannot reach the service, sent once more only while the deadline is less than 1.5 s behind.
TEST_F(Rings, RunnerFailuresAndTheOneResend) {
  f.sign_in();
  {
    SCOPED_TRACE("log refused");
    kit::FakeTarvel tarvel;
    auto fp = pair_only(tarvel, tarvel_a);
    tarvel.add_app(web_app);
    kit::LogScript script;
    script.refuse_status = 503;
    script.refuse_body = R"({"error":"busy","message":"Logs are off."})";
    tarvel.script_logs(script);
    auto done = spawn(assignment(ring(RingPurpose::update, {tarvel_a}, "ask-refused"), tarvel_a, fp, 1500ms));
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
    auto logs = f.host->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("update ask for com.example.game not looked for on Living room: ", 0), 0u) << logs[0];
    EXPECT_TRUE(answers().empty());
  }
  for (auto late : {1000ms, 2000ms}) {
    SCOPED_TRACE(late.count());
    f.host->clear();
    f.service.clear_log();
    kit::FakeTarvel tarvel;
    auto fp = pair_only(tarvel, tarvel_a);
    tarvel.add_app(web_app);
    kit::LogScript script;
    script.lines = {line("TarvelWebApp:app-1", "[Corvelle] update-check " + code)};
    script.end = kit::LogScript::End::hold;
    tarvel.script_logs(script);
    std::string ask = "ask-late-" + std::to_string(late.count());
    auto a = assignment(ring(RingPurpose::update, {tarvel_a}, ask), tarvel_a, fp, 5000ms);
    // The first send meets a reset, and by then the runner's clock stands `late` after the deadline.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto deadline = a.deadline;
    a.clock = [offset] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset->load()); };
    f.service.script(
        "POST", "/v1/desktop/update-rings/" + ask,
        [offset, deadline, late](kit::RecordedRequest const&) {
          offset->store((deadline - std::chrono::steady_clock::now() + late).count());
          return reset_reply();
        },
        1);
    auto done = spawn(std::move(a));
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(answers().size(), late < 1500ms ? 2u : 1u);
    auto logs = f.host->logs();
    ASSERT_EQ(logs.size(), 1u);
    if (late < 1500ms) {
      EXPECT_EQ(logs[0], "update ask for com.example.game answered: its card is on Living room");
    } else {
      EXPECT_EQ(logs[0].rfind("update ask for com.example.game seen on Living room, and the answer did not go: "
                              "Corvelle could not be reached (",
                              0),
                0u)
          << logs[0];
    }
  }
}

// At most three logs are watched at once, and of them one for a feedback ask; a runner that never gets its slot
// says why. Two Tarvels that both show the line give one answer.
TEST_F(Rings, SlotsAndOneAnswerPerAsk) {
  f.sign_in();
  {
    SCOPED_TRACE("four update asks");
    kit::FakeTarvel tarvel;
    auto fp = pair_only(tarvel, tarvel_a);
    tarvel.add_app(web_app);
    kit::LogScript script;  // no line: every runner watches until its deadline
    script.end = kit::LogScript::End::hold;
    tarvel.script_logs(script);
    std::vector<rings::AskAssignment> jobs;
    for (int i = 0; i < 4; ++i)
      jobs.push_back(assignment(ring(RingPurpose::update, {tarvel_a}, "slot-" + std::to_string(i)), tarvel_a, fp, 2000ms));
    std::vector<std::future<void>> runs;
    // The fourth ends half a second before the others, which keep their slots until their own end.
    for (auto& job : jobs) job.deadline = jobs[0].deadline;
    jobs[3].deadline -= 500ms;
    for (int i = 0; i < 3; ++i) runs.push_back(spawn(jobs[i]));
    ASSERT_TRUE(tarvel.wait_open_logs(3));
    runs.push_back(spawn(jobs[3]));
    for (auto& r : runs) ASSERT_EQ(r.wait_for(15s), std::future_status::ready);
    auto logs = f.host->logs();
    EXPECT_EQ(tarvel.max_open_logs(), 3);
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "update ask for com.example.game not looked for on Living room: 3 other logs were being "
                         "listened to until the ask ended"),
              1);
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "update ask for com.example.game: not seen in its log on Living room before the ask ended"),
              3);
  }
  {
    SCOPED_TRACE("two feedback asks");
    f.host->clear();
    kit::FakeTarvel tarvel;
    auto fp = pair_only(tarvel, tarvel_a);
    tarvel.add_app(web_app);
    kit::LogScript script;
    script.end = kit::LogScript::End::hold;
    tarvel.script_logs(script);
    // The second ask ends before the first, which keeps the feedback slot until its own end.
    auto first_job = assignment(ring(RingPurpose::feedback, {tarvel_a}, "fb-1"), tarvel_a, fp, 2000ms);
    auto second_job = assignment(ring(RingPurpose::feedback, {tarvel_a}, "fb-2"), tarvel_a, fp, 2000ms);
    second_job.deadline = first_job.deadline - 500ms;
    auto first = spawn(std::move(first_job));
    ASSERT_TRUE(tarvel.wait_open_logs(1));
    auto second = spawn(std::move(second_job));
    ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(tarvel.max_open_logs(), 1);
    auto logs = f.host->logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "feedback ask for com.example.game not looked for on Living room: another feedback ask was "
                         "being listened to until the ask ended"),
              1);
  }
  {
    SCOPED_TRACE("two Tarvels, one ask");
    f.host->clear();
    f.service.clear_log();
    kit::FakeTarvel one;
    kit::FakeTarvel two(kit::FakeTarvelOptions{.name = "Bedroom"});
    auto fp1 = pair_only(one, tarvel_a);
    auto fp2 = f.pair(two, tarvel_b, "Bedroom");
    for (auto* t : {&one, &two}) {
      t->add_app(web_app);
      kit::LogScript s;
      s.lines = {line("TarvelWebApp:app-1", "starting")};
      s.line_delay = 100ms;
      s.end = kit::LogScript::End::hold;
      t->script_logs(s);
    }
    auto r = ring(RingPurpose::update, {tarvel_a, tarvel_b}, "shared");
    auto a = spawn(assignment(r, tarvel_a, fp1, 5000ms));
    auto b = spawn(assignment(r, tarvel_b, fp2, 5000ms));
    // Both runners watch before the game writes its line on both Tarvels.
    ASSERT_TRUE(one.wait_open_logs(1));
    ASSERT_TRUE(two.wait_open_logs(1));
    for (auto* t : {&one, &two}) t->push_log_line(line("TarvelWebApp:app-1", "[Corvelle] update-check " + code));
    ASSERT_EQ(a.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(f.host->logs().size(), 1u);
  }
}

// The take-up rules: purpose, code, window and known targets; the two caps with their single lines; an ask read
// again adds only new Tarvels; an answered one starts nothing.
TEST(RingsTakeUp, Rules) {
  rings::RingTimings t;
  agent::RingsState::Inner inner;
  std::map<std::string, rings::KnownTarget> known{{tarvel_a, {"fp-a", "Living room"}}, {tarvel_b, {"fp-b", "Bedroom"}}};
  const auto now = agent::TimePoint(1000h);
  const std::int64_t now_ms = 1'700'000'000'000;
  std::vector<std::string> lines;
  int counter = 0;
  auto ask = [&](RingPurpose purpose, std::int64_t until_in_ms, std::string c = code,
                 std::vector<std::string> tarvels = {tarvel_a}) {
    cloud::UpdateRing r;
    r.ask = "ask-" + std::to_string(++counter);
    r.purpose = purpose;
    r.package_name = package;
    r.code = std::move(c);
    r.tarvels = std::move(tarvels);
    r.until = now_ms + until_in_ms;
    return r;
  };

  struct Case {
    const char* what;
    cloud::UpdateRing ring;
    std::size_t runners;
    std::optional<agent::Duration> wait;
  };
  const Case cases[] = {
      {"a minute away waits 30 s", ask(RingPurpose::update, 60'000), 1, 30s},
      {"10 s away waits 8.5 s", ask(RingPurpose::feedback, 10'000), 1, 8500ms},
      {"1.5 s away is let go", ask(RingPurpose::update, 1'500), 0, std::nullopt},
      {"1.501 s away waits 1 ms", ask(RingPurpose::update, 1'501), 1, 1ms},
      {"past", ask(RingPurpose::update, -5'000), 0, std::nullopt},
      {"unknown purpose", ask(RingPurpose::other, 60'000), 0, std::nullopt},
      {"upper-case code", ask(RingPurpose::update, 60'000, "0123456789ABCDEF0123456789abcdef"), 0, std::nullopt},
      {"31 characters", ask(RingPurpose::update, 60'000, code.substr(1)), 0, std::nullopt},
      {"33 characters", ask(RingPurpose::update, 60'000, code + "0"), 0, std::nullopt},
      {"no known Tarvel", ask(RingPurpose::update, 60'000, code, {"01HUNKNOWN0000000000000000"}), 0, std::nullopt},
      {"two known Tarvels, one unknown, one twice",
       ask(RingPurpose::update, 60'000, code, {tarvel_b, "01HUNKNOWN0000000000000000", tarvel_a, tarvel_b}), 2, 30s},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto starts = rings::take_up(inner, c.ring, known, now, now_ms, t, lines);
    ASSERT_EQ(starts.size(), c.runners);
    if (c.wait) {
      EXPECT_EQ(starts[0].deadline, now + *c.wait);
    }
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(inner.window.size(), 4u);

  // The same ask again: only Tarvels it did not have yet; once answered, nothing.
  auto again = ask(RingPurpose::update, 60'000);
  ASSERT_EQ(rings::take_up(inner, again, known, now, now_ms, t, lines).size(), 1u);
  ASSERT_TRUE(rings::take_up(inner, again, known, now + 1s, now_ms, t, lines).empty());
  again.tarvels = {tarvel_a, tarvel_b};
  auto added = rings::take_up(inner, again, known, now + 2s, now_ms, t, lines);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].tarvel_id, tarvel_b);
  EXPECT_EQ(added[0].deadline, now + 2s + 30s);
  EXPECT_EQ(inner.asks.at(again.ask).expires_at, now + 30s + 120s);  // the first deadline's
  inner.asks.at(again.ask).answered = true;
  again.tarvels.push_back("01HUNKNOWN0000000000000000");
  EXPECT_TRUE(rings::take_up(inner, again, known, now + 3s, now_ms, t, lines).empty());
  EXPECT_EQ(inner.window.size(), 5u);

  // Feedback cap: two more feedback asks make six; the seventh is let go with one line, while update asks
  // are still taken up.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(rings::take_up(inner, ask(RingPurpose::feedback, 60'000), known, now, now_ms, t, lines).size(), 1u);
  lines.clear();
  std::size_t feedback_taken = std::count_if(inner.window.begin(), inner.window.end(),
                                             [](auto const& e) { return e.second == RingPurpose::feedback; });
  ASSERT_EQ(feedback_taken, 6u);
  EXPECT_TRUE(rings::take_up(inner, ask(RingPurpose::feedback, 60'000), known, now, now_ms, t, lines).empty());
  EXPECT_TRUE(rings::take_up(inner, ask(RingPurpose::feedback, 60'000), known, now, now_ms, t, lines).empty());
  EXPECT_EQ(lines, std::vector<std::string>{"feedback asks: 6 taken up in the last minute; the rest are let go"});
  lines.clear();

  // The 20-per-minute cap: update asks up to 20 in the window, then one line however many follow.
  while (inner.window.size() < 20)
    ASSERT_EQ(rings::take_up(inner, ask(RingPurpose::update, 60'000), known, now, now_ms, t, lines).size(), 1u);
  EXPECT_TRUE(rings::take_up(inner, ask(RingPurpose::update, 60'000), known, now, now_ms, t, lines).empty());
  EXPECT_TRUE(rings::take_up(inner, ask(RingPurpose::update, 60'000), known, now, now_ms, t, lines).empty());
  EXPECT_EQ(lines, std::vector<std::string>{"update and feedback asks: 20 taken up in the last minute; the rest are let go"});
  lines.clear();

  // A minute later the window is empty again; an ask taken up clears the mark, so a later overflow is logged.
  auto later = now + 60s;
  EXPECT_EQ(rings::take_up(inner, ask(RingPurpose::update, 60'000), known, later, now_ms, t, lines).size(), 1u);
  EXPECT_EQ(inner.window.size(), 1u);
  while (inner.window.size() < 20)
    ASSERT_EQ(rings::take_up(inner, ask(RingPurpose::update, 60'000), known, later, now_ms, t, lines).size(), 1u);
  EXPECT_TRUE(rings::take_up(inner, ask(RingPurpose::update, 60'000), known, later, now_ms, t, lines).empty());
  EXPECT_EQ(lines.size(), 1u);
  // Entries past their keeping time (deadline + 120 s) are forgotten at the next take-up.
  EXPECT_TRUE(inner.asks.count(again.ask));
  rings::take_up(inner, ask(RingPurpose::update, 60'000), known, now + 150s, now_ms, t, lines);
  EXPECT_FALSE(inner.asks.count(again.ask));
}

// The poller end to end: a pass needs a desktop id; an ask for a paired Tarvel gets its runner and its answer;
// malformed or unknown asks start nothing; a 429 stops reading for the back-off whatever the pokes; a repeated
// failure is logged once.
TEST_F(Rings, PollerReadsTakesUpAndBacksOff) {
  f.sign_in();
  kit::FakeTarvel tarvel;
  f.pair(tarvel, tarvel_a);
  tarvel.add_app(web_app);
  kit::LogScript script;
  script.lines = {line("TarvelWebApp:app-1", "[Corvelle] update-check " + code)};
  script.end = kit::LogScript::End::hold;
  tarvel.script_logs(script);
  auto until = core::now_unix_ms() + 60'000;
  boost::json::array asks{
      boost::json::object{{"ask", "good"}, {"purpose", "update"}, {"appId", "01HAPP00000000000000000000"},
                          {"packageName", package}, {"code", code}, {"tarvels", boost::json::array{tarvel_a}},
                          {"until", until}},
      boost::json::object{{"ask", "bad-code"}, {"purpose", "update"}, {"appId", "01HAPP00000000000000000000"},
                          {"packageName", package}, {"code", "XYZ"}, {"tarvels", boost::json::array{tarvel_a}},
                          {"until", until}},
      boost::json::object{{"ask", "stranger"}, {"purpose", "feedback"}, {"appId", "01HAPP00000000000000000000"},
                          {"packageName", package}, {"code", code},
                          {"tarvels", boost::json::array{"01HUNKNOWN0000000000000000"}}, {"until", until}},
      boost::json::object{{"ask", "odd"}, {"purpose", "survey"}, {"appId", "01HAPP00000000000000000000"},
                          {"packageName", package}, {"code", code}, {"tarvels", boost::json::array{tarvel_a}},
                          {"until", until}},
  };
  f.service.set_rings(asks);

  rings::RingTimings t;
  t.pause = 50ms;
  t.backoff_429 = 1500ms;
  auto agent = f.agent();
  runtime::spawn(f.t.rt().executor(), rings::run_ring_poller(agent->rings, agent, t));
  auto reads = [&] { return f.service.requests("GET", "/v1/desktop/update-rings").size(); };

  // No desktop id yet: a poke reads nothing.
  agent->rings->poll_signal.notify();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reads(), 0u);

  agent->with_state([](agent::AgentState& s) { s.desktop_id = "01HDESKTOP0000000000000000"; });
  agent->rings->poll_signal.notify();
  ASSERT_TRUE(kit::eventually([&] { return !f.service.requests("POST", "/v1/desktop/update-rings/*").empty(); }));
  ASSERT_TRUE(f.host->wait_for(kit::RecordingHost::Op::log));
  EXPECT_EQ(f.host->logs(), std::vector<std::string>{"update ask for com.example.game answered: its card is on Living room"});
  auto posts = f.service.requests("POST", "/v1/desktop/update-rings/*");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1/desktop/update-rings/good");
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(f.service.requests("GET", "/v1/desktop/update-rings")[0].target,
            "/v1/desktop/update-rings?purposes=update,feedback");

  // 429: one read, then none before the back-off has passed, however often the poller is poked.
  f.host->clear();
  f.service.set_rings({});
  f.service.script("GET", "/v1/desktop/update-rings", kit::FakeService::error(429, "slow_down", "Too many."));
  std::size_t before = reads();
  agent->rings->poll_signal.notify();
  ASSERT_TRUE(kit::eventually([&] { return reads() == before + 1; }));
  for (int i = 0; i < 5; ++i) {
    agent->rings->poll_signal.notify();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reads(), before + 1);
  std::this_thread::sleep_for(1200ms);
  agent->rings->poll_signal.notify();
  ASSERT_TRUE(kit::eventually([&] { return reads() == before + 2; }));

  // The same failure twice: one line; a success in between lets the next one be logged again.
  f.service.script("GET", "/v1/desktop/update-rings", kit::FakeService::error(500, "oops", "Service down."), 2);
  for (int i = 0; i < 2; ++i) {
    agent->rings->poll_signal.notify();
    ASSERT_TRUE(kit::eventually([&] { return reads() == before + 3 + i; }));
  }
  agent->rings->poll_signal.notify();  // succeeds
  ASSERT_TRUE(kit::eventually([&] { return reads() == before + 5; }));
  f.service.script("GET", "/v1/desktop/update-rings", kit::FakeService::error(500, "oops", "Service down."));
  agent->rings->poll_signal.notify();
  ASSERT_TRUE(kit::eventually([&] { return reads() == before + 6; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.host->logs(), (std::vector<std::string>{"update and feedback asks not read: Too many.",
                                                       "update and feedback asks not read: Service down.",
                                                       "update and feedback asks not read: Service down."}));
}
