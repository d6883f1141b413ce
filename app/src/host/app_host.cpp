/*
 * Answers the core's questions from the managed states and a clock, and passes its news on. Quiet
 * hours and the update failure are read afresh on each call, with a fallback while setup has not
 * yet set their state. Job progress is turned into JSON for the page, install and build notices go
 * to the notifier, and messages go to the log.
 */
#include "host/app_host.hpp"

#include "shell/delivery.hpp"
#include "cloud/records_jobs.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "update/failure_slot.hpp"

#include <ctime>

namespace corvelle::host {

AppHost::AppHost(lib::App& app, WallClock clock) : app_(app), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the system clock stands in and minute_of_day needs
  // no check.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool AppHost::background_enabled() { return settings::background_enabled(app_); }

std::optional<core::UpdateFailure> AppHost::update_failure() {
  auto* slot = app_.update_failure.get();
  if (!slot) return std::nullopt;
  // Held until the result is built, so reason and version come from the same failure.
  std::lock_guard<std::mutex> l(slot->mutex);
  if (!slot->last) return std::nullopt;
  return core::UpdateFailure{std::string(update::reason_text(slot->last->reason)), slot->last->version};
}

core::QuietHours quiet_hours_of(settings::Stored const& s) {
  // The pair stands or falls together: 1320 with 1440 gives the default, since 1439 is a day's
  // last minute. A start after the end, such as 1320 and 420, is returned unchanged.
  if (s.quietStart && s.quietEnd && *s.quietStart < 1440 && *s.quietEnd < 1440) {
    return core::QuietHours{*s.quietStart, *s.quietEnd};
  }
  return core::QuietHours{180, 360};
}

core::QuietHours AppHost::quiet_hours() {
  auto* s = app_.settings.get();
  if (!s) return core::QuietHours{180, 360};
  return quiet_hours_of(s->snapshot());
}

std::uint16_t local_minute_of_day(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  // A local buffer for localtime_r, so concurrent callers share nothing. 23:59 gives 23 * 60 + 59
  // = 1439.
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return static_cast<std::uint16_t>(tm.tm_hour * 60 + tm.tm_min);
}

std::uint16_t AppHost::minute_of_day() { return local_minute_of_day(clock_()); }

std::string job_progress_json(core::JobProgress const& p) {
  std::string out = "{\"job\":";
  // Appended without quoting, so it must already be JSON.
  out += cloud::write_job(p.job);
  out += ",\"step\":";
  json::append_quoted(out, core::json_text(p.step));
  out += ",\"bytesDone\":";
  // A count of zero is written as 0; only an absent one becomes null.
  out += p.bytes_done ? std::to_string(*p.bytes_done) : "null";
  out += ",\"bytesTotal\":";
  out += p.bytes_total ? std::to_string(*p.bytes_total) : "null";
  out += ",\"removeFirst\":";
  if (p.remove_first) json::append_quoted(out, core::json_text(*p.remove_first));
  else out += "null";
  out += '}';
  return out;
}

void AppHost::job_progress(core::JobProgress progress) {
  bridge::deliver(app_, "cv:job", job_progress_json(progress));
}

void AppHost::install_finished(core::InstallNotice notice) { notify::install_result(app_, std::move(notice)); }

void AppHost::new_build_ready(core::BuildNotice notice) { notify::new_build_ready(app_, std::move(notice)); }

void AppHost::tarvel_apps_changed(std::string tarvel_id) { bridge::deliver_tarvel_apps(app_, tarvel_id); }

void AppHost::tarvels_changed() { bridge::deliver_tarvels(app_); }

void AppHost::log(std::string message) { log::write(app_, "agent", message); }

}  // namespace corvelle::host
