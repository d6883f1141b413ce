/*
 * Loops from the signed-in user to the realtime settings to one connection, then waits as the
 * policy decides. Failures to read the settings and failures of a connection raise the same
 * attempts count, so both lengthen one backoff. Two notifications of the shared state cut waits
 * short: wake while no user is known, reconnect after a connection or when there is no service.
 */
#include "realtime/channel.hpp"

#include "cloud/operations.hpp"
#include "cloud/session.hpp"
#include "realtime/address.hpp"
#include "runtime/sync.hpp"
#include "util/uuid.hpp"

#include <limits>

namespace corvelle::realtime {

using runtime::Task;

namespace {

// Waits until the notification is signalled or the time has passed, whichever comes first.
Task<void> wait_for(runtime::Notify& n, Duration d) {
  std::optional<Duration> limit = d;
  (void)co_await runtime::race(n.wait(), limit);
}

}  // namespace

Task<void> run_realtime(std::string version, Duration base_delay, std::shared_ptr<core::Core> core,
                        core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                        std::weak_ptr<agent::Agent> agent) {
  ConnectionSettings settings;
  co_await run_realtime(std::move(version), base_delay, std::move(core), std::move(host), std::move(state),
                        std::move(agent), std::move(settings));
}

Task<void> run_realtime(std::string version, Duration base_delay, std::shared_ptr<core::Core> core,
                        core::HostHandle host, std::shared_ptr<agent::RealtimeState> state,
                        std::weak_ptr<agent::Agent> agent, ConnectionSettings settings) {
  // The reference holds across every await because settings is a by-value parameter living in the
  // coroutine's frame. Each connection gets a copy of it, so it must not be moved from inside the
  // loop.
  const RealtimeTimings& t = settings.timings;
  std::uint32_t attempts = 0;
  bool no_service_logged = false;
  std::optional<Clock::time_point> read_at;

  while (!agent.expired()) {
    auto user = co_await cloud::user_id(*core->cloud);
    if (!user || !*user) {
      co_await wait_for(state->wake, t.signed_out_wait);
      continue;
    }
    std::string user_id = std::move(**user);

    auto config = co_await cloud::realtime_config(*core->cloud);
    if (!config) {
      // A sign-out between the two reads goes back to the user check, with no attempt counted and
      // no delay.
      if (config.error().is<cloud::CloudError::SignedOut>()) continue;
      if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
      auto delay = reconnect_delay(base_delay, attempts, t.backoff_cap);
      host->log(config_failure_line(config.error().text(), delay));
      // Not shortened by any notification: a failing service is not asked again before the delay.
      co_await runtime::sleep(delay);
      continue;
    }
    if (!config->realtime) {
      if (!no_service_logged) {
        no_service_logged = true;
        host->log("realtime: this Corvelle has no realtime service; reading on a timer");
      }
      co_await wait_for(state->reconnect, t.no_service_wait);
      continue;
    }
    no_service_logged = false;
    read_at = Clock::now();

    ConnectionEnd end;
    if (auto url = connect_url(*config->realtime, version)) {
      ConnectionSettings one = settings;
      end = co_await run_connection(std::move(*url), user_id, core, host, state, agent, std::move(one));
    } else {
      end = ConnectionEnd::pause("the service's address is not one this app opens");
    }

    // The flag is lowered whatever the end was, but the agent is woken only if it was up, that is,
    // if the subscription had been confirmed. Failed attempts therefore do not wake it.
    if (state->live.exchange(false)) wake_agent(agent);
    auto next = after_attempt(end, attempts, Clock::now(), read_at, base_delay, util::uuid_v4()[0], t);
    attempts = next.attempts;
    if (next.log) host->log(*next.log);
    if (next.wait != AfterAttempt::Wait::none) co_await wait_for(state->reconnect, next.delay);
  }
}

}  // namespace corvelle::realtime
