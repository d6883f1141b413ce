/*
 * Builds the registration body, sends it and keeps the outcome in the agent's state. One
 * registration reads the Host's flag and failure once, sends them, and stores the same pair beside
 * the returned id, so later heartbeat checks compare with what was sent. desktop_id takes this
 * path only while no id is cached.
 */
#include "agent/registration.hpp"

#include "cloud/operations.hpp"
#include "json/writer.hpp"

namespace corvelle::agent {

std::string registration_body(std::optional<std::string> const& name, std::string_view version, bool background,
                              std::optional<core::UpdateFailure> const& update_failure) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  if (name) w.string(*name);
  else w.null();
  w.key("platform").string(desktop_platform);
  w.key("version").string(version);
  w.key("bridge").unsigned_integer(1);
  w.key("background").boolean(background);
  if (update_failure) {
    w.key("updateFailure").begin_object();
    w.key("reason").string(update_failure->reason);
    w.key("version").string(update_failure->version);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

runtime::Task<cloud::Result<std::string>> register_desktop(AgentHandle agent) {
  bool background = agent->host->background_enabled();
  std::optional<core::UpdateFailure> failure = agent->host->update_failure();
  std::string body = registration_body(agent->desktop_name, agent->app_version, background, failure);
  auto reply = co_await cloud::register_desktop(*agent->core->cloud, std::move(body));
  if (!reply) co_return reply.error();
  // Taken after the reply, so the heartbeat period runs from the service's answer; both fields
  // then change in one with_state call, so no other such call sees one without the other.
  TimePoint at = agent->now();
  std::string id = reply->id;
  agent->with_state([&](AgentState& s) {
    s.last_registration = Registration{at, background, failure};
    s.desktop_id = id;
  });
  co_return id;
}

runtime::Task<core::CoreResult<std::string>> desktop_id(AgentHandle agent) {
  if (auto cached = agent->cached_desktop_id()) co_return *cached;
  auto r = co_await register_desktop(agent);
  if (!r) co_return core::from_cloud_error(r.error());
  co_return *r;
}

}  // namespace corvelle::agent
