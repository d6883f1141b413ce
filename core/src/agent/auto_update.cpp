/*
 * Turns the newer builds of a Tarvel into installs or into notices, with one coroutine for each
 * way. Both begin with the account's library and end with a log line when it cannot be read. Sets
 * in the agent's state keep later rounds from asking for a build or logging its wait twice, while
 * the announcing way keeps its memory in the watch file. The look and the pruning both change that
 * file under update_watch_lock, on the blocking pool.
 */
#include "agent/auto_update.hpp"

#include "agent/policy.hpp"
#include "agent/update_watch.hpp"
#include "cloud/operations.hpp"
#include "core/start_install.hpp"
#include "core/tarvels.hpp"
#include "util/json_file.hpp"
#include "util/utf8.hpp"

namespace corvelle::agent {

runtime::Task<bool> install_due_updates(AgentHandle agent, std::string fingerprint, std::string display_name,
                                        std::vector<cloud::TarvelUpdateDue> due) {
  auto& host = *agent->host;
  auto library = co_await cloud::get_library(*agent->core->cloud, std::nullopt);
  if (!library) {
    host.log("updates for " + display_name + " not looked at: " + library.error().text());
    co_return false;
  }
  auto quiet = host.quiet_hours();
  std::uint32_t minute = host.minute_of_day();
  // Worked out once before the loop, so every entry of this call is judged by the same minute even
  // when the requests below take long.
  bool inside = in_quiet_hours(quiet.start, quiet.end, minute);

  bool started = false;
  for (auto const& entry : due) {
    auto const* app = core::find_app(*library, entry.app_id);
    if (!app) continue;
    UpdateKey key{fingerprint, entry.build_id};
    std::string game = app->name;
    bool web = app->platform == "web";
    // The key joins Tarvel and build, so the same build can still be asked for on another Tarvel.
    bool skip = agent->with_state([&](AgentState& s) { return s.auto_update_started.contains(key); });
    if (skip) continue;
    // A waiting build is not entered in auto_update_started, so a later round inside the quiet
    // hours still asks for it. quiet_wait_logged only limits the log line to the first wait.
    if (!web && !inside) {
      bool first = agent->with_state([&](AgentState& s) { return s.quiet_wait_logged.insert(key).second; });
      if (first)
        host.log(game + " " + entry.version_name + " is due on " + display_name +
                 "; it is not a web game, so it waits for the quiet hours");
      continue;
    }
    // Marked before the request suspends this coroutine, so that a round running meanwhile finds
    // the key and skips the build.
    agent->with_state([&](AgentState& s) { s.auto_update_started.insert(key); });
    std::optional<std::string> build_id = entry.build_id;
    auto job = co_await core::start_install(*agent->core, fingerprint, entry.app_id, build_id,
                                            cloud::JobSource::automatic);
    if (job) {
      host.log("auto-update: " + game + " " + entry.version_name + " queued for " + display_name + " (job " +
               job->id + ")");
      started = true;
    } else {
      // Only an unreachable service takes the mark back, which lets a later round ask again. After
      // any other error the key stays, and the build is skipped for as long as the set holds it.
      if (job.error().code == core::codes::api_unreachable.text())
        agent->with_state([&](AgentState& s) { s.auto_update_started.erase(key); });
      host.log("auto-update: " + game + " " + entry.version_name + " not queued for " + display_name + ": " +
               core::display_error(job.error()));
    }
  }
  co_return started;
}

namespace {

// What the locked step hands back from the blocking pool. A write error comes with an empty list
// of notices.
struct LookResult {
  std::vector<BuildCandidate> notices;
  std::optional<util::json_file::IoError> write_error;
};

}  // namespace

// The watch is stored before anything is announced. In the other order, a failed write would leave
// no trace of the notice, and the next look would announce the same build again.
runtime::Task<void> look_for_new_builds(AgentHandle agent, std::string fingerprint, std::string tarvel_id,
                                        std::string display_name, std::optional<std::string> stored_name,
                                        std::string user_id) {
  auto& host = *agent->host;
  std::optional<std::string> for_tarvel = tarvel_id;
  auto library = co_await cloud::get_library(*agent->core->cloud, for_tarvel);
  if (!library) {
    host.log("new builds for " + display_name + " not looked for: " + library.error().text());
    co_return;
  }
  auto candidates = build_candidates(*library);

  // The watch's read-modify-write holds its lock on the blocking pool, never across a request. A load that met
  // an I/O failure changes nothing.
  auto look = [agent, fingerprint, user_id, candidates = std::move(candidates)]() {
    std::lock_guard lk(agent->update_watch_lock);
    LookResult r;
    std::function<bool(UpdateWatch&)> changer = [&](UpdateWatch& watch) {
      auto l = look_at_builds(watch, user_id, fingerprint, candidates);
      // Taken before the early return, so notices survive a look that has nothing to write.
      r.notices = std::move(l.notices);
      if (!l.to_write) return false;
      watch = std::move(*l.to_write);
      return true;
    };
    auto changed = util::json_file::change<UpdateWatch>(agent->update_watch_path, update_watch_format(), changer);
    if (!changed) {
      r.write_error = changed.error();
      // The changer may already have filled the notices when the write failed, so they are dropped
      // here.
      r.notices.clear();
    }
    return r;
  };
  auto done = co_await runtime::run_blocking(std::move(look));
  // This is a failure of the blocking call itself; a failure on the file arrives inside the result
  // and is handled next.
  if (!done) {
    host.log("new builds for " + display_name + " not announced: what was seen could not be kept (" + done.error().what +
             ")");
    co_return;
  }
  if (done->write_error) {
    host.log("new builds for " + display_name + " not announced: what was seen could not be kept (" +
             std::string(util::json_file::io_kind_text(done->write_error->code)) + ")");
    co_return;
  }
  if (done->notices.empty()) co_return;

  std::vector<cloud::TarvelJob> active;
  auto jobs = co_await cloud::jobs(*agent->core->cloud, for_tarvel, true);
  // When the jobs cannot be read the list stays empty, and every notice goes out as if nothing
  // were being installed.
  if (jobs) active = std::move(*jobs);

  std::optional<std::string> tarvel_name;
  if (stored_name) {
    auto t = util::utf8::trim(*stored_name);
    if (!t.empty()) tarvel_name = std::string(t);
  }
  for (auto const& n : done->notices) {
    bool being_installed = std::any_of(active.begin(), active.end(), [&](cloud::TarvelJob const& j) {
      // A job without a build id covers every build of its game. A job for build A does not hold
      // back a notice for build B of the same game.
      return j.app_id == n.app_id && (!j.build_id || *j.build_id == n.head_build_id);
    });
    if (being_installed) {
      host.log(n.name + " has a newer build for " + display_name + ", and it is already being installed");
      continue;
    }
    host.log(n.name + " " + n.version.value_or("(a newer build)") + " is ready for " + display_name);
    host.new_build_ready(core::BuildNotice{n.app_id, n.head_build_id, n.name, n.version, tarvel_name});
  }
}

runtime::Task<void> prune_update_watch(AgentHandle agent, std::set<std::string> keep) {
  auto prune = [agent, keep = std::move(keep)]() {
    // The same lock as in the look: both read, change and rewrite one file, and without it one
    // could overwrite what the other had just stored.
    std::lock_guard lk(agent->update_watch_lock);
    std::function<bool(UpdateWatch&)> changer = [&](UpdateWatch& watch) { return prune_watch(watch, keep); };
    (void)util::json_file::change<UpdateWatch>(agent->update_watch_path, update_watch_format(), changer);
  };
  (void)co_await runtime::run_blocking(std::move(prune));
}

}  // namespace corvelle::agent
