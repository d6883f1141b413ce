#pragma once
// What the realtime tests need beside a kit::AgentFixture: an agent a test can drop (the realtime task ends with
// it), signing in and out through the session as the application does (so the service client sees it at once),
// a count of the agent's wake-ups, and a connection's end as one line of text for comparisons.
#include "cloud/session.hpp"
#include "kit/agent_fixture.hpp"
#include "kit/eventually.hpp"
#include "realtime/policy.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace corvelle::kit {

// An agent of the fixture's Core and Host on the steady clock, held by the caller alone (unlike f.agent()).
inline agent::AgentHandle own_agent(AgentFixture& f, std::string app_version) {
  agent::AgentConfig c;
  c.app_version = std::move(app_version);
  c.update_watch_path = f.t.data_dir() / "update-watch.json";
  c.core = f.t.core_ptr();
  c.host = f.host;
  c.executor = f.t.rt().executor();
  return agent::Agent::make(std::move(c));
}

inline bool save_session(AgentFixture& f, cloud::TokenPair const& pair) {
  auto save = [&]() -> runtime::Task<bool> {
    auto held = co_await cloud::lock_session(*f.t.core().cloud);
    auto saved = co_await cloud::save_session(*f.t.core().cloud, held, pair);
    co_return bool(saved);
  };
  return f.run(save());
}

inline bool clear_session(AgentFixture& f) {
  auto clear = [&]() -> runtime::Task<bool> {
    auto held = co_await cloud::lock_session(*f.t.core().cloud);
    auto cleared = co_await cloud::clear_session(*f.t.core().cloud, held);
    co_return bool(cleared);
  };
  return f.run(clear());
}

// Counts the agent's wake-ups from its construction on, through the ask poller's signal (each wake-up signals
// it); no poller may run beside it.
class WakeCounter {
 public:
  WakeCounter(AgentFixture& f, agent::AgentHandle const& agent) : n_(std::make_shared<std::atomic<int>>(0)) {
    runtime::spawn(f.t.rt().executor(), count(agent->rings, n_));
  }
  int value() const { return n_->load(); }
  bool wait_for(int want, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return eventually([&] { return n_->load() >= want; }, deadline);
  }

 private:
  static runtime::Task<void> count(std::shared_ptr<agent::RingsState> rings, std::shared_ptr<std::atomic<int>> n) {
    for (;;) {
      bool woken = co_await rings->poll_signal.wait();
      if (!woken) co_return;
      ++*n;
    }
  }
  std::shared_ptr<std::atomic<int>> n_;
};

// "Retry <text>", "Pause <text>" or "Restart ".
inline std::string show(realtime::ConnectionEnd const& e) {
  using Kind = realtime::ConnectionEnd::Kind;
  const char* k = e.kind == Kind::Retry ? "Retry" : e.kind == Kind::Pause ? "Pause" : "Restart";
  return std::string(k) + " " + e.text;
}

}  // namespace corvelle::kit
