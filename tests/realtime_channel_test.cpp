// The realtime task against the fake Corvelle service and the fake realtime service: the signed-out wait, the
// service without a realtime channel, a refused address, back-off after failures, a sign-out while live, and
// the task's end when the agent goes.
#include "kit/fake_realtime.hpp"
#include "kit/realtime_agent.hpp"
#include "agent/round.hpp"
#include "realtime/channel.hpp"
#include "agent/rings_task.hpp"
#include "rings/poller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <future>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

realtime::RealtimeTimings short_timings() {
  realtime::RealtimeTimings t;
  t.signed_out_wait = 60s;  // only a wake-up ends it within a test
  t.no_service_wait = 200ms;
  t.pause = 300ms;
  t.open = 2s;
  t.greeting = 1s;
  t.confirm = 2s;
  t.close_limit = 500ms;
  return t;
}

class RealtimeChannel : public ::testing::Test {
 protected:
  kit::AgentFixture f{kit::AgentFixtureOptions{.stepped = false}};
  agent::AgentHandle agent = kit::own_agent(f, "1.4.0 beta");

  std::future<void> start(realtime::RealtimeTimings t = short_timings()) {
    realtime::ConnectionSettings s;
    s.timings = t;
    std::weak_ptr<agent::Agent> weak = agent;
    auto task = realtime::run_realtime(agent->app_version, 100ms, f.t.core_ptr(), f.host, agent->realtime, weak, s);
    return boost::asio::co_spawn(runtime::task_executor(f.t.rt().executor()), std::move(task), boost::asio::use_future);
  }

  void offer_realtime(std::string key, std::string ws_url) {
    boost::json::object lib{{"teams", boost::json::array{}},
                            {"realtime", boost::json::object{{"key", key}, {"wsUrl", ws_url}}}};
    f.service.set_library(lib);
  }
  void offer_no_realtime() { f.service.set_library(boost::json::object{{"teams", boost::json::array{}}}); }

  bool sign_in() { return kit::save_session(f, f.service.issue_session()); }

  std::size_t count_logs(std::string const& line) {
    auto logs = f.host->logs();
    return std::count(logs.begin(), logs.end(), line);
  }

  // Drops the agent: the task ends at its next pass, which a connection's end starts.
  void end_task(std::future<void>& task, kit::FakeRealtime* rt = nullptr) {
    agent.reset();
    if (rt) rt->close_all(1000);
    EXPECT_EQ(task.wait_for(10s), std::future_status::ready) << "the realtime task outlived its agent";
  }
};

}  // namespace

// Nobody signed in: the task waits silently and checks again on a wake-up. A sign-out while live ends the
// connection at once, lowers `live` with a wake-up, and the next pass finds nobody. The task ends with its
// agent.
TEST_F(RealtimeChannel, FollowsTheAccountAndEndsWithTheAgent) {
  kit::FakeRealtime rt;
  offer_realtime(rt.key(), rt.ws_url());
  kit::WakeCounter wakes(f, agent);
  auto task = start();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rt.connections(), 0u);
  EXPECT_TRUE(f.service.requests("GET", "/v1/me/library").empty());

  ASSERT_TRUE(sign_in());
  agent->wake();
  ASSERT_TRUE(rt.wait_subscribed(1));
  ASSERT_TRUE(kit::eventually([&] { return agent->realtime->live.load(); }));
  int before = wakes.value();

  ASSERT_TRUE(kit::clear_session(f));
  agent->forget_account();
  ASSERT_TRUE(rt.wait_closed());
  ASSERT_TRUE(kit::eventually([&] { return !agent->realtime->live.load() && wakes.value() > before; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rt.connections(), 1u);
  EXPECT_EQ(f.host->logs(), std::vector<std::string>{"realtime: listening for news of this account"});

  // Signed out, the task waits on the wake-up: dropping the agent and waking it ends the task.
  std::weak_ptr<agent::Agent> weak = agent;
  auto realtime_state = agent->realtime;
  agent.reset();
  realtime_state->wake.notify();
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

// A service without a realtime channel is logged once and read again on a timer; after a reply with a channel
// and one without, the line comes once more.
TEST_F(RealtimeChannel, NoRealtimeServiceIsLoggedOnce) {
  const std::string line = "realtime: this Corvelle has no realtime service; reading on a timer";
  ASSERT_TRUE(sign_in());
  offer_no_realtime();
  auto task = start();
  ASSERT_TRUE(kit::eventually([&] { return f.service.requests("GET", "/v1/me/library").size() >= 4; }));
  EXPECT_EQ(count_logs(line), 1u);

  kit::FakeRealtime rt;
  offer_realtime(rt.key(), rt.ws_url());
  ASSERT_TRUE(rt.wait_subscribed(1));
  offer_no_realtime();
  rt.close_all(4200);
  ASSERT_TRUE(kit::eventually([&] { return count_logs(line) == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_logs(line), 2u);
  // The first retry waits the base delay, lengthened by less than a quarter.
  const std::string retry = "realtime: the service closed the connection; connecting again in ";
  std::vector<int> delays;
  for (auto const& l : f.host->logs())
    if (l.rfind(retry, 0) == 0) delays.push_back(std::stoi(l.substr(retry.size())));
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_GE(delays[0], 100);
  EXPECT_LT(delays[0], 125);
  end_task(task);
}

// An address the app does not open pauses; a failed configuration read backs off with its own line; a
// connection closed by the service is opened again, and the version goes without its blank.
TEST_F(RealtimeChannel, PausesOnARefusedAddressAndRetriesAfterFailures) {
  ASSERT_TRUE(sign_in());
  offer_realtime("k", "ws://rt.example.test");
  auto task = start();
  const std::string paused =
      "realtime: the service's address is not one this app opens; trying again in ten minutes";
  ASSERT_TRUE(kit::eventually([&] { return count_logs(paused) >= 2; }));

  kit::FakeRealtime rt;
  f.service.script("GET", "/v1/me/library", kit::FakeService::error(500, "down", "The service is down."), 2);
  offer_realtime(rt.key(), rt.ws_url());
  ASSERT_TRUE(rt.wait_subscribed(1));
  auto logs = f.host->logs();
  auto failed = std::count_if(logs.begin(), logs.end(), [](std::string const& l) {
    return l.rfind("realtime: where to connect was not read (The service is down.); trying again in 1 s", 0) == 0;
  });
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(rt.requests().at(0).query, "protocol=7&client=corvelle-desktop&version=1.4.0beta&flash=false");

  rt.close_all(1000);
  ASSERT_TRUE(rt.wait_subscribed(2));
  EXPECT_EQ(rt.connections(), 2u);
  end_task(task, &rt);
}

// The agent's loop starts the realtime task and the ask poller once each: the channel goes live and the asks
// are read, and a second start of the poller does nothing.
TEST_F(RealtimeChannel, TheAgentLoopStartsTheRealtimeTaskAndTheAskPoller) {
  ASSERT_TRUE(sign_in());
  kit::FakeRealtime rt;
  offer_realtime(rt.key(), rt.ws_url());
  runtime::spawn(f.t.rt().executor(), agent::run_agent(agent));
  ASSERT_TRUE(rt.wait_subscribed(1));
  EXPECT_TRUE(kit::eventually([&] { return agent->realtime->live.load(); }));
  EXPECT_TRUE(kit::eventually([&] { return !f.service.requests("GET", "/v1/desktop/update-rings").empty(); }));
  EXPECT_TRUE(agent->realtime_started.load());
  EXPECT_TRUE(agent->rings_started.load());
  agent::start_rings_task(agent);
  agent->wake();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rt.connections(), 1u);
}
