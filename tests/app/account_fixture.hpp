#pragma once
// An application handle whose Native holds a real Core and Agent talking to the fake service over TLS, for the
// account's and the self-update's commands. The page's browser opener is recorded instead of run.
#include "app_fixture.hpp"

#include "handle/call.hpp"
#include "handle/errors.hpp"
#include "kit/agent_fixture.hpp"
#include "handle/app.hpp"
#include "native/native.hpp"
#include "push/push.hpp"
#include "update/failure_slot.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace corvelle::apptest {

inline kit::AgentFixtureOptions steady_agent() {
  kit::AgentFixtureOptions o;
  o.stepped = false;
  return o;
}

struct AccountFixture {
  kit::AgentFixture a{steady_agent()};
  // Declared after the core's fixture: the application's Native holds the Core, whose connections point into
  // that fixture's runtime. (A poll still in flight when a test ends is destroyed when the runtimes stop.)
  AppFixture f;
  std::shared_ptr<native::Native> native = std::make_shared<native::Native>();
  std::mutex opened_mu;
  std::vector<std::string> opened;

  AccountFixture() {
    native->core = a.t.core_ptr();
    native->agent = a.agent();
    f.app->update_failure.set(std::make_shared<update::UpdateFailureSlot>());
    f.app->native.set(native);
    f.app->push.set(std::make_shared<push::Push>());
    f.app->shell.get()->opener = [this](std::string const& url) {
      std::lock_guard lk(opened_mu);
      opened.push_back(url);
      return true;
    };
  }
  ~AccountFixture() {
    a.t.rt().stop();
    f.app->runtime().stop();
  }

  lib::App& app() { return *f.app; }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(f.app->runtime(), std::move(task));
  }
  commands::Answer call(runtime::Task<commands::Answer> (*fn)(lib::App&, std::string), std::string args = "null") {
    return run(fn(*f.app, std::move(args)));
  }

  std::string log() { return read_text(f.root / "logs" / "corvelle.log"); }

  // Waits until the log holds `text` (true) or the deadline passes (false).
  bool wait_for_log(std::string const& text, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  native::SignInSlot slot() {
    std::lock_guard lk(native->sign_in_mutex);
    return native->sign_in;
  }
};

inline std::string answer_text(commands::Answer const& a) { return a ? *a : commands::page_json(a.error()); }

}  // namespace corvelle::apptest
