// The agent's rounds, run directly with a stepped clock against the fake service and fake Tarvels: signing out,
// the heartbeat and the queue gap, the jobs an earlier run left unfinished, the back-off of a Tarvel that does
// not answer, pruning the update watch, the order of claims, and a claim under way while a round reads the
// queue. Then the loop itself with real periods of tens of milliseconds.
#include "agent/claim.hpp"
#include "agent/registration.hpp"
#include "agent/round.hpp"
#include "agent/update_watch.hpp"
#include "cloud/session.hpp"
#include "kit/agent_fixture.hpp"
#include "kit/eventually.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace agent = corvelle::agent;
namespace cloud = corvelle::cloud;
namespace core = corvelle::core;
namespace kit = corvelle::kit;
namespace known = corvelle::tarvel::known;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Op = kit::RecordingHost::Op;

namespace {

constexpr char desktop[] = "01HDESKTOP0000000000000000";

// The service's id of a Tarvel, as the fake service gives it on a sync.
std::string service_id(std::string const& fp) { return "01HTARVEL" + fp.substr(0, 17); }

std::size_t count(kit::FakeService const& s, std::string_view method, std::string_view path) {
  return s.requests(method, path).size();
}

bool has_line(kit::RecordingHost const& host, std::string const& line) {
  auto logs = host.logs();
  return std::find(logs.begin(), logs.end(), line) != logs.end();
}

struct Round : ::testing::Test {
  kit::AgentFixture f;
  void round() { f.run(agent::run_round(f.agent())); }
};

TEST_F(Round, HeartbeatQueueGapAndSignOut) {
  f.sign_in();
  round();
  EXPECT_EQ(count(f.service, "PUT", "/v1/desktop"), 1u);
  EXPECT_EQ(count(f.service, "GET", "/v1/me/tarvel-jobs"), 1u);
  EXPECT_EQ(f.service.requests("GET", "/v1/me/tarvel-jobs")[0].target, "/v1/me/tarvel-jobs?active=1");
  EXPECT_TRUE(f.state().first_round_done);

  struct Step {
    agent::Duration advance;
    bool wake;
    std::optional<bool> background;
    std::size_t heartbeats, reads;
  };
  Step steps[] = {
      {15s, false, std::nullopt, 1, 1},  // recent registration, recent read
      {15s, false, std::nullopt, 1, 2},  // 30 s after the read
      {5s, true, std::nullopt, 1, 3},    // a wake reads the queue whatever the gap
      {5s, false, true, 2, 3},           // the background setting changed
      {59s, false, std::nullopt, 2, 4},
      {1s, false, std::nullopt, 3, 4},   // 60 s after the last registration
  };
  for (auto const& s : steps) {
    f.clock.advance(s.advance);
    if (s.wake) f.agent()->wake();
    if (s.background) f.host->set_background_enabled(*s.background);
    round();
    EXPECT_EQ(count(f.service, "PUT", "/v1/desktop"), s.heartbeats);
    EXPECT_EQ(count(f.service, "GET", "/v1/me/tarvel-jobs"), s.reads);
  }

  // A failed heartbeat is logged and the round goes on with the desktop id it has.
  f.clock.advance(61s);
  f.service.script("PUT", "/v1/desktop", kit::FakeService::error(503, "down", "Down for a moment."));
  round();
  EXPECT_TRUE(has_line(*f.host, "heartbeat not sent: Down for a moment."));
  EXPECT_EQ(count(f.service, "GET", "/v1/me/tarvel-jobs"), 5u);

  // Signed out: the account is forgotten and nothing else happens.
  ASSERT_TRUE(f.run(cloud::sign_out(*f.t.core().cloud)));
  f.service.clear_log();
  f.host->clear();
  f.agent()->wake();
  (void)f.agent()->realtime->reconnect.try_take();
  round();
  auto s = f.state();
  EXPECT_FALSE(s.desktop_id);
  EXPECT_FALSE(s.last_registration);
  EXPECT_FALSE(s.first_round_done);
  EXPECT_TRUE(f.agent()->realtime->reconnect.try_take());
  EXPECT_TRUE(f.service.requests().empty());
  EXPECT_TRUE(f.host->logs().empty());
}

TEST_F(Round, LeftOverJobsAreReportedOnce) {
  f.sign_in();
  kit::FakeTarvel here, off{{.name = "Attic"}};
  auto fp = f.pair(here, service_id(kit::AgentFixture::fingerprint_of(here)));
  auto off_fp = f.pair(off, "01HTARVELOFF", "Attic");
  off.answer("GET", "/tarvel/info", kit::Reply{.no_reply = true});
  f.service.set_library(bj::parse(R"({"teams":[{"apps":[
      {"id":"APPA","name":"Alpha","platform":"android","packageName":"com.example.a"},
      {"id":"APPB","name":"Beta","platform":"web","packageName":"com.example.b"}]}]})"));
  here.add_app(R"({"id":"a1","packageName":"com.example.a","versionCode":12,"versionName":"1.2"})");
  here.add_app(R"({"id":"b1","packageName":"com.example.b"})");
  std::string tid = service_id(fp);

  struct Case {
    std::string id, tarvel, app, status;
    std::optional<std::int64_t> code;
    std::string kind, by;
    std::optional<std::string> reported;  // the status reported, if any
  };
  Case cases[] = {
      {"J1", tid, "APPA", "downloading", 12, "install", desktop, "installed"},
      {"J2", tid, "APPA", "installing", 11, "install", desktop, "failed"},  // another version code
      {"J3", tid, "APPB", "downloading", std::nullopt, "install", desktop, "installed"},  // no code on the Tarvel
      {"J4", tid, "APPB", "claimed", std::nullopt, "install", desktop, "failed"},  // had not started moving
      {"J5", tid, "APPB", "installing", std::nullopt, "update", desktop, "failed"},  // not of kind "install"
      {"J6", "01HTARVELOFF", "APPA", "installing", 12, "install", desktop, "failed"},  // its Tarvel is off
      {"J7", "01HTARVELGONE", "APPA", "downloading", 12, "install", desktop, "failed"},  // not paired here
      {"J8", tid, "APPA", "downloading", 12, "install", "01HOTHERDESKTOP00000000000", std::nullopt},
      {"J9", "01HTARVELGONE", "APPA", "queued", 12, "install", desktop, std::nullopt},
  };
  for (auto const& c : cases) {
    bj::object job{{"id", c.id}, {"tarvelId", c.tarvel}, {"appId", c.app}, {"status", c.status},
                   {"kind", c.kind}, {"claimedBy", c.by}};
    if (c.code) job["versionCode"] = *c.code;
    f.service.put_job(job);
  }
  round();
  for (auto const& c : cases) {
    auto patches = f.service.requests("PATCH", "/v1/desktop/tarvel-jobs/" + c.id);
    if (!c.reported) {
      EXPECT_TRUE(patches.empty()) << c.id;
      continue;
    }
    ASSERT_EQ(patches.size(), 1u) << c.id;
    if (*c.reported == "installed") {
      EXPECT_EQ(patches[0].body, R"({"status":"installed"})") << c.id;
      EXPECT_TRUE(has_line(*f.host, "job " + c.id +
                                        " was left unfinished by a previous run, and the Tarvel has its build; "
                                        "reported installed"));
    } else {
      EXPECT_EQ(patches[0].body, R"({"status":"failed","tarvelMessage":"Corvelle was closed before this install finished."})")
          << c.id;
      EXPECT_TRUE(has_line(*f.host, "job " + c.id + " was left unfinished by a previous run; reported failed"));
    }
  }
  // The Tarvel that is off is read once for its job, and says why; the one not paired here says nothing.
  auto logs = f.host->logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](auto const& l) { return l.rfind("job J6: its Tarvel could not be read", 0) == 0; }),
            1);
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](auto const& l) { return l.rfind("job J7: its", 0) == 0; }));
  (void)off_fp;

  // Only the first round of an account reconciles.
  f.service.put_job(bj::object{{"id", "J10"}, {"tarvelId", tid}, {"appId", "APPA"}, {"status", "installing"},
                               {"claimedBy", desktop}});
  f.agent()->wake();
  round();
  EXPECT_TRUE(f.service.requests("PATCH", "/v1/desktop/tarvel-jobs/J10").empty());

  // A failed report is logged and not retried.
  kit::AgentFixture g;
  g.sign_in();
  g.service.put_job(bj::object{{"id", "J11"}, {"tarvelId", "X"}, {"appId", "APPA"}, {"status", "claimed"},
                               {"claimedBy", desktop}});
  g.service.script("PATCH", "/v1/desktop/tarvel-jobs/J11", kit::FakeService::error(500, "oops", "Try later."));
  g.run(agent::run_round(g.agent()));
  EXPECT_TRUE(has_line(*g.host, "job J11 could not be reported: Try later."));
}

TEST_F(Round, QueueNotReadOnFirstRoundIsReconciledLater) {
  f.sign_in();
  f.service.put_job(bj::object{{"id", "J1"}, {"tarvelId", "X"}, {"appId", "A"}, {"status", "claimed"},
                               {"claimedBy", desktop}});
  f.service.script("GET", "/v1/me/tarvel-jobs", kit::FakeService::error(502, "bad_gateway", "Bad gateway."));
  round();
  EXPECT_TRUE(has_line(*f.host, "queue not read: Bad gateway."));
  EXPECT_FALSE(f.state().first_round_done);
  EXPECT_FALSE(f.state().jobs_read_at);
  f.clock.advance(1s);
  round();  // reads again at once: no read succeeded yet
  EXPECT_TRUE(f.state().first_round_done);
  EXPECT_EQ(f.service.requests("PATCH", "/v1/desktop/tarvel-jobs/J1").size(), 1u);
}

TEST_F(Round, BackOffAndReachability) {
  f.sign_in();
  kit::FakeTarvel tarvel;
  auto fp = f.pair(tarvel, service_id(kit::AgentFixture::fingerprint_of(tarvel)));
  tarvel.answer("GET", "/tarvel/info", kit::Reply{.no_reply = true});

  std::vector<long> delays;
  for (int i = 0; i < 6; ++i) {
    round();
    auto s = f.state().schedules.at(fp);
    EXPECT_EQ(s.failures, std::uint32_t(i + 1));
    EXPECT_EQ(s.reachable, agent::Reach::unreachable);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.next_check - f.clock.now()).count());
    // Not due a second before the next check: the Tarvel is left alone.
    auto probes = tarvel.requests().size();
    f.clock.advance(s.next_check - f.clock.now() - 1s);
    round();
    EXPECT_EQ(tarvel.requests().size(), probes);
    f.clock.advance(1s);
  }
  EXPECT_EQ(delays, (std::vector<long>{60, 120, 240, 480, 900, 900}));
  EXPECT_EQ(f.host->count(Op::tarvels_changed), 1u);  // became unreachable once
  EXPECT_TRUE(has_line(*f.host, "Living room not synced: Living room is not answering on this network."));

  // Back: synced, counted afresh, reachable again, next check in 600 s (automatic updates off).
  tarvel.answer("GET", "/tarvel/info",
                kit::Reply::json(200, R"({"name":"Living room","model":"Tarvel One","os":"TarvelOS 3.1"})"));
  round();
  auto s = f.state().schedules.at(fp);
  EXPECT_EQ(s, (agent::TarvelSchedule{f.clock.now() + 600s, 0, agent::Reach::reachable}));
  EXPECT_EQ(f.host->count(Op::tarvels_changed), 2u);
  EXPECT_TRUE(has_line(*f.host, "synced Living room: 0 of your games on it, 0 update(s) due"));
  auto changed = f.host->apps_changed();
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), service_id(fp));

  // A refusal that is no unreachability keeps the reachable mark.
  f.clock.advance(600s);
  tarvel.answer("GET", "/v1/apps", kit::Reply::json(500, R"({"error":"busy","message":"Busy."})"));
  round();
  s = f.state().schedules.at(fp);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.reachable, agent::Reach::reachable);
  EXPECT_EQ(f.host->count(Op::tarvels_changed), 2u);
}

TEST_F(Round, UnpairingPrunesScheduleAndWatch) {
  f.sign_in();
  kit::FakeTarvel a, b{{.name = "Den"}};
  auto fa = f.pair(a, std::nullopt, "Living room");
  auto fb = f.pair(b, std::nullopt, "Den");
  // A watch for this user that also remembers a Tarvel this computer forgot long ago.
  ASSERT_TRUE(agent::write_update_watch(f.agent()->update_watch_path,
                                        agent::UpdateWatch{"01HUSER0000000000000000000", {{"old", {{"k", "v"}}}}}));
  round();
  auto watch = agent::read_update_watch(f.agent()->update_watch_path);
  EXPECT_TRUE(watch.tarvels.contains(fa) && watch.tarvels.contains(fb) && watch.tarvels.contains("old"));
  EXPECT_EQ(f.state().schedules.size(), 2u);

  // B unpaired: its schedule goes, and with it the watch's members of every Tarvel not paired here.
  ASSERT_TRUE(f.t.secrets().remove("tarvel-token." + fb));
  f.clock.advance(1s);
  round();
  EXPECT_FALSE(f.state().schedules.contains(fb));
  watch = agent::read_update_watch(f.agent()->update_watch_path);
  EXPECT_EQ(watch.tarvels.size(), 1u);
  EXPECT_TRUE(watch.tarvels.contains(fa));
}

TEST_F(Round, ClaimsQueuedJobsOldestFirst) {
  f.sign_in();
  kit::FakeTarvel a{{.name = "A"}}, b{{.name = "B"}}, c{{.name = "C"}};
  auto fa = f.pair(a, std::nullopt, "A");
  auto fb = f.pair(b, std::nullopt, "B");
  auto fc = f.pair(c, std::nullopt, "C");
  // The ids the first round's syncs store.
  for (auto const& fp : {fa, fb, fc})
    f.service.set_tarvel(fp, bj::object{{"id", "T" + fp.substr(0, 4)}, {"fingerprint", fp}, {"name", "x"}});
  auto put = [&](std::string id, std::string fp, std::string status = "queued") {
    f.service.put_job(bj::object{{"id", id}, {"tarvelId", "T" + fp.substr(0, 4)}, {"appId", "A"}, {"status", status}});
  };
  put("01HJOBC", fc);
  put("01HJOBA", fa);
  put("01HJOBB2", fb);
  put("01HJOBX", fa, "installing");
  f.service.put_job(bj::object{{"id", "01HJOB0"}, {"tarvelId", "TNOTHERE"}, {"appId", "A"}, {"status", "queued"}});
  f.agent()->with_state([](agent::AgentState& s) { s.never_claim.insert("01HJOBB"); });
  put("01HJOBB", fb);
  round();
  std::vector<std::string> claimed;
  for (auto const& r : f.service.requests("POST", "/v1/desktop/tarvel-jobs/*")) claimed.push_back(r.path);
  EXPECT_EQ(claimed, (std::vector<std::string>{"/v1/desktop/tarvel-jobs/01HJOBA/claim",
                                               "/v1/desktop/tarvel-jobs/01HJOBB2/claim",
                                               "/v1/desktop/tarvel-jobs/01HJOBC/claim"}));
  EXPECT_TRUE(f.host->wait_for(Op::install_finished, 3));
}

// A job being claimed while the first round reads the queue is no job left over by an earlier run.
TEST_F(Round, ClaimUnderWayIsNotLeftOver) {
  f.sign_in();
  kit::FakeTarvel tarvel;
  auto fp = f.pair(tarvel, service_id(kit::AgentFixture::fingerprint_of(tarvel)));
  f.service.put_job(bj::object{{"id", "01HJOB1"}, {"tarvelId", service_id(fp)}, {"appId", "A"}, {"status", "queued"}});
  ASSERT_TRUE(f.run(agent::desktop_id(f.agent())));

  auto hold = std::make_shared<std::atomic<bool>>(true);
  f.service.hold("POST", "/v1/desktop/tarvel-jobs/*", hold);
  auto job = f.service.job("01HJOB1").value();
  auto queued = corvelle::json::read<cloud::TarvelJob>(bj::serialize(job)).value();
  auto started = std::make_shared<std::promise<bool>>();
  auto done = started->get_future();
  corvelle::runtime::spawn(f.t.rt().executor(), [](agent::AgentHandle a, cloud::TarvelJob j,
                                                    std::shared_ptr<std::promise<bool>> p) -> corvelle::runtime::Task<void> {
    auto r = co_await agent::start_job(a, j);
    p->set_value(r && *r);
  }(f.agent(), queued, started));
  EXPECT_TRUE(kit::eventually([&] { return !f.service.requests("POST", "/v1/desktop/tarvel-jobs/*").empty(); }));
  ASSERT_EQ(f.service.job("01HJOB1")->at("status"), "claimed");

  round();  // the first round sees the job claimed by this desktop
  hold->store(false);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(f.host->wait_for(Op::install_finished));
  for (auto const& r : f.service.requests("PATCH", "/v1/desktop/tarvel-jobs/01HJOB1"))
    EXPECT_EQ(r.body.find("Corvelle was closed"), std::string::npos) << r.body;
  auto logs = f.host->logs();
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](auto const& l) { return l.find("left unfinished") != l.npos; }));
  EXPECT_EQ(f.service.requests("POST", "/v1/desktop/tarvel-jobs/*").size(), 1u);  // and the round did not claim it
}

// ---- the loop, with real periods ----

struct Loop : ::testing::Test {
  static kit::AgentFixtureOptions options(agent::Duration round_period) {
    kit::AgentFixtureOptions o{.stepped = false};
    o.timings.round_period = round_period;
    o.timings.queue_period = 0s;  // every round reads the queue: the reads count the rounds
    return o;
  }
};

TEST_F(Loop, WakesDuringARoundGiveOneMoreRound) {
  kit::AgentFixture f(options(30s));
  f.sign_in();
  auto hold = std::make_shared<std::atomic<bool>>(true);
  f.service.hold("GET", "/v1/me/tarvel-jobs", hold);
  corvelle::runtime::spawn(f.t.rt().executor(), agent::run_agent(f.agent()));
  auto reads = [&] { return count(f.service, "GET", "/v1/me/tarvel-jobs"); };
  EXPECT_TRUE(kit::eventually([&] { return reads() >= 1; }));
  ASSERT_EQ(reads(), 1u);
  for (int i = 0; i < 3; ++i) f.agent()->wake();
  hold->store(false);
  EXPECT_TRUE(kit::eventually([&] { return reads() >= 2; }));
  EXPECT_EQ(reads(), 2u);  // long before the 30 s period
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reads(), 2u);  // three wakes, one extra round

  // A wake while the loop waits starts a round at once.
  f.agent()->wake();
  EXPECT_TRUE(kit::eventually([&] { return reads() >= 3; }));
  EXPECT_EQ(reads(), 3u);
}

TEST_F(Loop, RoundsFollowThePeriodWithoutWakes) {
  kit::AgentFixture f(options(50ms));
  f.sign_in();
  auto t0 = std::chrono::steady_clock::now();
  corvelle::runtime::spawn(f.t.rt().executor(), agent::run_agent(f.agent()));
  auto reads = [&] { return count(f.service, "GET", "/v1/me/tarvel-jobs"); };
  EXPECT_TRUE(kit::eventually([&] { return reads() >= 5; }, 20s));
  ASSERT_GE(reads(), 5u);
  // Four waits of the period lie between the first and the fifth round.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4 * 50ms);
}

}  // namespace
