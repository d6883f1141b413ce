// Automatic game updates through the agent's rounds: due updates of web games go at once, the others wait for
// the quiet hours (logged once); only an unreachable service lets a failed request be tried again; with
// automatic updates off, newer builds are announced once and not while a job installs them.
#include "agent/round.hpp"
#include "agent/update_watch.hpp"
#include "kit/agent_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace agent = corvelle::agent;
namespace core = corvelle::core;
namespace kit = corvelle::kit;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Op = kit::RecordingHost::Op;

namespace {

std::size_t count_lines(kit::RecordingHost const& host, std::string const& line) {
  auto logs = host.logs();
  return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), line));
}

struct Updates : ::testing::Test {
  kit::AgentFixture f;
  kit::FakeTarvel tarvel;
  std::string fp, tid;

  void SetUp() override {
    f.sign_in();
    fp = kit::AgentFixture::fingerprint_of(tarvel);
    tid = "01HTARVELAUTO";
    f.pair(tarvel, tid);
    f.service.set_library(bj::parse(R"({"teams":[{"apps":[
      {"id":"WEB","name":"Puzzle","platform":"web","packageName":"com.example.web"},
      {"id":"AND","name":"Racer","platform":"android","packageName":"com.example.and"}]}]})"));
  }

  void set_due(bool auto_update, bj::array due) {
    f.service.set_tarvel(fp, bj::object{{"id", tid}, {"fingerprint", fp}, {"name", "Living room"}, {"autoUpdate", auto_update}},
                         std::move(due));
  }

  static bj::object due(std::string app, std::string build, std::string version) {
    return bj::object{{"appId", app}, {"buildId", build}, {"versionName", version}, {"versionCode", 7},
                      {"channelSlug", "stable"}};
  }

  void round_after(agent::Duration d) {
    f.clock.advance(d);
    f.run(agent::run_round(f.agent()));
  }

  std::vector<std::string> created() {
    std::vector<std::string> out;
    for (auto const& r : f.service.requests("POST", "/v1/me/tarvel-jobs")) out.push_back(r.body);
    return out;
  }
};

TEST_F(Updates, WebAtOnceOthersInTheQuietHours) {
  set_due(true, bj::array{due("WEB", "BW", "2.0"), due("AND", "BA", "1.1"), due("GONE", "BG", "9")});
  f.host->set_quiet_hours({180, 360});
  f.host->set_minute_of_day(720);
  round_after(0s);
  EXPECT_EQ(created(), (std::vector<std::string>{R"({"tarvelId":"01HTARVELAUTO","appId":"WEB","buildId":"BW","source":"auto"})"}));
  auto logs = f.host->logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](auto const& l) {
    return l.rfind("auto-update: Puzzle 2.0 queued for Living room (job 01HJOB", 0) == 0;
  }));
  std::string waiting = "Racer 1.1 is due on Living room; it is not a web game, so it waits for the quiet hours";
  EXPECT_EQ(count_lines(*f.host, waiting), 1u);
  // The job just asked for is read again and claimed in the same round.
  EXPECT_EQ(f.service.requests("GET", "/v1/me/tarvel-jobs").size(), 2u);
  EXPECT_EQ(f.service.requests("POST", "/v1/desktop/tarvel-jobs/*").size(), 1u);
  EXPECT_EQ(f.state().schedules.at(fp).next_check, f.clock.now() + 60s);  // automatic updates on: a minute

  // Next check: nothing asked twice, the wait not logged twice.
  EXPECT_TRUE(f.host->wait_for(Op::install_finished));
  round_after(60s);
  EXPECT_EQ(created().size(), 1u);
  EXPECT_EQ(count_lines(*f.host, waiting), 1u);

  // Inside the quiet hours (a window given as 1620-1800, taken modulo a day): the other game goes too.
  f.host->set_quiet_hours({1620, 1800});
  f.host->set_minute_of_day(200);
  round_after(60s);
  auto made = created();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1], R"({"tarvelId":"01HTARVELAUTO","appId":"AND","buildId":"BA","source":"auto"})");
}

TEST_F(Updates, OnlyAnUnreachableServiceIsTriedAgain) {
  set_due(true, bj::array{due("WEB", "BW", "2.0")});
  f.service.script("POST", "/v1/me/tarvel-jobs", kit::FakeService::error(503, "unavailable", "Down."));
  round_after(0s);
  EXPECT_EQ(count_lines(*f.host, "auto-update: Puzzle 2.0 not queued for Living room: Down."), 1u);
  round_after(60s);
  EXPECT_EQ(created().size(), 2u);  // tried again, and queued now

  // A failure of another kind: the service no longer knows the stored id, and the Tarvel cannot be synced again.
  kit::AgentFixture g;
  g.sign_in();
  kit::FakeTarvel t2;
  auto fp2 = kit::AgentFixture::fingerprint_of(t2);
  g.pair(t2, "01HTARVELSTALE");
  g.service.set_tarvel(fp2, bj::object{{"id", "01HTARVELSTALE"}, {"fingerprint", fp2}, {"name", "Living room"},
                                       {"autoUpdate", true}},
                       bj::array{due("WEB", "BW", "2.0")});
  g.service.set_library(bj::parse(R"({"teams":[{"apps":[{"id":"WEB","name":"Puzzle","platform":"web","packageName":"w"}]}]})"));
  // The Tarvel answers the round's sync, then is gone for the sync after the 404, then is back.
  auto infos = std::make_shared<std::atomic<int>>(0);
  auto back = std::make_shared<std::atomic<bool>>(false);
  auto ok = kit::Reply::json(200, R"({"name":"Living room","model":"Tarvel One","os":"TarvelOS 3.1"})");
  t2.http().route("GET", "/tarvel/info", [infos, back, ok](kit::RecordedRequest const&) {
    if (++*infos == 1 || *back) return ok;
    return kit::Reply{.no_reply = true};
  });
  g.service.script("POST", "/v1/me/tarvel-jobs", kit::FakeService::error(404, "not_found", "No such Tarvel."));
  g.run(agent::run_round(g.agent()));
  auto logs = g.host->logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](auto const& l) {
    return l.rfind("auto-update: Puzzle 2.0 not queued for Living room: Living room is not answering", 0) == 0;
  }));
  back->store(true);
  g.clock.advance(900s);
  g.run(agent::run_round(g.agent()));
  logs = g.host->logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](auto const& l) { return l.rfind("synced Living room", 0) == 0; }));
  EXPECT_EQ(g.service.requests("POST", "/v1/me/tarvel-jobs").size(), 1u);  // not tried again
}

TEST_F(Updates, NewBuildsAreAnnouncedOnce) {
  set_due(false, {});
  auto library = [](std::string head, std::string status) {
    return bj::parse(R"({"teams":[{"apps":[{"id":"AND","name":"Racer","platform":"android","packageName":"p",
      "channels":[{"slug":"stable","latestBuild":{"id":")" + head + R"(","versionName":"3.0","versionCode":3,"size":1,"sha256":"x"}}],
      "tarvel":{"channelSlug":"stable","status":{"status":")" + status + R"("},"headBuildId":")" + head + R"("}}]}]})");
  };
  f.service.set_library(library("B1", "installed"), tid);
  round_after(0s);
  EXPECT_EQ(f.host->count(Op::new_build_ready), 0u);  // the first look only records
  auto watch = agent::read_update_watch(f.agent()->update_watch_path);
  EXPECT_EQ(watch.user_id, "01HUSER0000000000000000000");
  EXPECT_EQ(watch.tarvels.at(fp), (agent::SeenBuilds{{"AND:stable", "B1"}}));
  EXPECT_EQ(f.state().schedules.at(fp).next_check, f.clock.now() + 600s);
  EXPECT_EQ(f.service.requests("GET", "/v1/me/library").back().target, "/v1/me/library?tarvel=01HTARVELAUTO");

  f.service.set_library(library("B2", "update_available"), tid);
  round_after(600s);
  auto notices = f.host->build_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].app_id, "AND");
  EXPECT_EQ(notices[0].build_id, "B2");
  EXPECT_EQ(notices[0].game, "Racer");
  EXPECT_EQ(notices[0].version, "3.0");
  EXPECT_EQ(notices[0].tarvel_name, "Living room");
  EXPECT_EQ(count_lines(*f.host, "Racer 3.0 is ready for Living room"), 1u);

  round_after(600s);  // the same head: nothing more
  EXPECT_EQ(f.host->count(Op::new_build_ready), 1u);

  // A newer head that a job already installs is only logged.
  f.service.put_job(bj::object{{"id", "01HJOBACTIVE"}, {"tarvelId", tid}, {"appId", "AND"}, {"status", "downloading"}});
  f.service.set_library(library("B3", "installed"), tid);
  round_after(600s);
  EXPECT_EQ(f.host->count(Op::new_build_ready), 1u);
  EXPECT_EQ(count_lines(*f.host, "Racer has a newer build for Living room, and it is already being installed"), 1u);

  // Text that is not JSON reads as an empty watch: the next look records afresh and announces nothing.
  kit::TestCore::write_file(f.agent()->update_watch_path, "garbage");
  f.service.set_library(library("B4", "installed"), tid);
  round_after(600s);
  EXPECT_EQ(f.host->count(Op::new_build_ready), 1u);
  EXPECT_EQ(agent::read_update_watch(f.agent()->update_watch_path).tarvels.at(fp),
            (agent::SeenBuilds{{"AND:stable", "B4"}}));

  // Another user signed in: the watch starts over for them.
  kit::AgentFixture g;
  g.sign_in("01HOTHERUSER00000000000000");
  kit::TestCore::write_file(g.agent()->update_watch_path, kit::TestCore::read_file(f.agent()->update_watch_path));
  g.pair(tarvel, tid);
  g.service.set_tarvel(fp, bj::object{{"id", tid}, {"fingerprint", fp}, {"name", "Living room"}});
  g.service.set_library(library("B5", "installed"), tid);
  g.run(agent::run_round(g.agent()));
  EXPECT_EQ(g.host->count(Op::new_build_ready), 0u);
  auto theirs = agent::read_update_watch(g.agent()->update_watch_path);
  EXPECT_EQ(theirs.user_id, "01HOTHERUSER00000000000000");
  EXPECT_EQ(theirs.tarvels.at(fp), (agent::SeenBuilds{{"AND:stable", "B5"}}));
}

}  // namespace
