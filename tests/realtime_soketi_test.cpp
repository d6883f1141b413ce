// The realtime channel against soketi, a real Pusher-protocol server, over ws and over wss: subscribing, an
// event waking the agent, refusals of a wrong signature and a wrong key, and soketi going down and coming back.
// Skipped with a message when soketi is not installed, unless CORVELLE_REQUIRE_SOKETI is set (scripts/test
// sets it), which makes that a failure.
#include "kit/realtime_agent.hpp"
#include "kit/soketi.hpp"
#include "kit/test_ca.hpp"
#include "realtime/address.hpp"
#include "realtime/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using namespace corvelle;
using namespace std::chrono_literals;
using kit::show;
using realtime::ConnectionEnd;

namespace {

class RealtimeSoketi : public ::testing::TestWithParam<bool> {
 protected:
  kit::AgentFixture f{kit::AgentFixtureOptions{.stepped = false}};
  agent::AgentHandle agent = kit::own_agent(f, "1.4.0");

  bool sign_in() { return kit::save_session(f, f.service.issue_session()); }

  realtime::ConnectionSettings settings() {
    realtime::ConnectionSettings s;
    s.timings.close_limit = 500ms;
    if (GetParam()) s.extra_anchor_pem = kit::TestCa::instance().ca_pem();
    return s;
  }
};

// Every session the fake service issues here is for this user.
const std::string user = "01HUSER0000000000000000000";

}  // namespace

TEST_P(RealtimeSoketi, SubscribesWakesRefusesAndComesBack) {
  kit::SoketiOptions so;
  so.tls = GetParam();
  kit::Soketi soketi(so);
  if (auto why = soketi.start()) {
    if (std::getenv("CORVELLE_REQUIRE_SOKETI")) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  ASSERT_TRUE(sign_in());
  const std::string channel = "private-user-" + user;

  // A signature made with another secret, and an unknown key, are refused by soketi itself.
  f.service.sign_realtime(so.key, "not-the-secret");
  auto wrong_secret = realtime::run_connection(
      *realtime::connect_url({so.key, soketi.ws_url()}, "1.4.0"), user, f.t.core_ptr(), f.host, agent->realtime, agent,
      settings());
  EXPECT_EQ(show(f.run(std::move(wrong_secret))), "Pause the service refused the subscription");
  auto wrong_key = realtime::run_connection(*realtime::connect_url({"no-such-key", soketi.ws_url()}, "1.4.0"), user,
                                            f.t.core_ptr(), f.host, agent->realtime, agent, settings());
  auto refused = f.run(std::move(wrong_key));
  EXPECT_EQ(refused.kind, ConnectionEnd::Kind::Pause) << show(refused);
  EXPECT_EQ(refused.text.rfind("the service refused (4001", 0), 0u) << show(refused);

  // The task subscribes and goes live; an event triggered through soketi's API wakes the agent.
  f.service.sign_realtime(so.key, so.secret);
  f.service.set_library(boost::json::object{
      {"teams", boost::json::array{}}, {"realtime", boost::json::object{{"key", so.key}, {"wsUrl", soketi.ws_url()}}}});
  kit::WakeCounter wakes(f, agent);
  std::weak_ptr<agent::Agent> weak = agent;
  auto task = boost::asio::co_spawn(runtime::task_executor(f.t.rt().executor()),
                                    realtime::run_realtime("1.4.0", 100ms, f.t.core_ptr(), f.host, agent->realtime,
                                                           weak, settings()),
                                    boost::asio::use_future);
  ASSERT_TRUE(kit::eventually([&] { return agent->realtime->live.load(); }, 15s));
  int before = wakes.value();
  ASSERT_TRUE(soketi.trigger(channel, "job.updated", R"({"id":"01J"})"));
  EXPECT_TRUE(kit::eventually([&] { return wakes.value() > before; }, 15s));

  // soketi told to stop says so (4200) before it closes; a restarted soketi is subscribed again.
  f.host->clear();
  soketi.stop();
  ASSERT_TRUE(kit::eventually([&] { return !agent->realtime->live.load(); }, 15s));
  ASSERT_FALSE(soketi.start());
  ASSERT_TRUE(kit::eventually([&] { return agent->realtime->live.load(); }, 30s));
  auto logs = f.host->logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].rfind("realtime: the service refused (4200 ", 0), 0u) << logs[0];
  EXPECT_NE(logs[0].find("; connecting again in "), std::string::npos) << logs[0];
  EXPECT_EQ(logs.back(), "realtime: listening for news of this account");

  agent.reset();
  soketi.stop();
  EXPECT_EQ(task.wait_for(15s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealtimeSoketi, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "wss" : "ws"; });
