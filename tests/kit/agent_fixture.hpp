#pragma once
// A real Core and Agent for tests: the fake service (TLS, test CA), a TestCore whose service client points at
// it, the recording Host, and an Agent with a stepped monotonic clock and timings a test may shorten. Helpers
// sign in, pair a fake Tarvel (its record in tarvels.json and its token in the store) and read the state.
#include "agent/agent.hpp"
#include "cloud/records_session.hpp"
#include "json/record.hpp"
#include "kit/fake_service.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/recording_host.hpp"
#include "kit/test_core.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvelle::kit {

// A monotonic clock that moves only when told.
class SteppedClock {
 public:
  agent::TimePoint now() const { return agent::TimePoint(agent::Duration(ticks_.load())); }
  void advance(agent::Duration d) { ticks_ += d.count(); }
  agent::Clock clock() {
    return [this] { return now(); };
  }

 private:
  // Far from zero, so that "now minus a period" never underflows.
  std::atomic<agent::Duration::rep> ticks_{std::chrono::duration_cast<agent::Duration>(std::chrono::hours(1000)).count()};
};

struct AgentFixtureOptions {
  core::Timings core_timings{};
  agent::Timings timings{};
  bool stepped = true;  // false: the steady clock
  std::optional<std::string> desktop_name = std::string("Study");
};

class AgentFixture {
  AgentFixtureOptions options_;  // first: the members below are built from it

 public:
  explicit AgentFixture(AgentFixtureOptions options = {}) : options_(options) {}
  // Tasks the agent started (install jobs, rounds) stop with the runtime, before the Host and the clock go.
  ~AgentFixture() {
    t.rt().stop();
    agent_.reset();
  }

  FakeService service;
  TestCore t{with_service()};
  std::shared_ptr<RecordingHost> host = RecordingHost::make();
  SteppedClock clock;

  agent::AgentHandle const& agent() {
    if (!agent_) {
      agent::AgentConfig c;
      c.app_version = "1.4.0";
      c.desktop_name = options_.desktop_name;
      c.update_watch_path = t.data_dir() / "update-watch.json";
      c.timings = options_.timings;
      c.core = t.core_ptr();
      c.host = host;
      c.executor = t.rt().executor();
      if (options_.stepped) c.clock = clock.clock();
      agent_ = agent::Agent::make(std::move(c));
    }
    return agent_;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return t.run(std::move(task));
  }

  cloud::TokenPair sign_in(std::optional<std::string> user = std::nullopt) {
    auto pair = service.issue_session(std::move(user));
    EXPECT_TRUE(t.secrets().set("session", json::write(cloud::StoredSession::from(pair))));
    EXPECT_TRUE(t.secrets().set("session-access", json::write(cloud::AccessToken::from(pair))));
    return pair;
  }

  static std::string fingerprint_of(FakeTarvel const& tarvel, std::string const& name = "Living room",
                                    std::string const& model = "Tarvel One") {
    (void)tarvel;
    return tarvel::TarvelInfo{{}, model, name, {}}.fingerprint().value();
  }

  // Remembers the Tarvel (with the service's id when given) and stores its token: paired.
  std::string pair(FakeTarvel const& tarvel, std::optional<std::string> tarvel_id = std::nullopt,
                   std::string const& name = "Living room") {
    auto fp = fingerprint_of(tarvel, name);
    auto list = tarvel::known::KnownTarvels::load(t.core().known_path);
    tarvel::known::KnownTarvel record;
    record.fingerprint = fp;
    record.name = name;
    record.model = "Tarvel One";
    record.os = "TarvelOS 3.1";
    record.address = tarvel.address();
    record.seen_at = 1;
    record.tarvel_id = std::move(tarvel_id);
    list.push_back(record);
    EXPECT_TRUE(tarvel::known::KnownTarvels::save(t.core().known_path, list));
    EXPECT_TRUE(t.secrets().set("tarvel-token." + fp, tarvel.token()));
    return fp;
  }

  agent::AgentState state() {
    return agent()->with_state([](agent::AgentState const& s) { return s; });
  }

 private:
  TestCoreOptions with_service() {
    TestCoreOptions o;
    o.timings = options_.core_timings;
    o.make_cloud = [this](runtime::Executor ex, store::SecretStoreHandle s) {
      return make_cloud(ex, service, std::move(s));
    };
    return o;
  }

  agent::AgentHandle agent_;
};

}  // namespace corvelle::kit
