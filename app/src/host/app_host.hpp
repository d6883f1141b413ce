#pragma once
// The application's side of the core's Host: settings and the update state answered from the managed states,
// the local time of day, and the core's news passed on to the page, the desktop and the log. Callable from any
// thread; it keeps nothing but the application handle and its clock.
#include "shared/host.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::host {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class AppHost final : public core::Host {
 public:
  explicit AppHost(lib::App& app, WallClock clock = {});

  bool background_enabled() override;
  std::optional<core::UpdateFailure> update_failure() override;
  core::QuietHours quiet_hours() override;
  std::uint16_t minute_of_day() override;
  void job_progress(core::JobProgress progress) override;
  void install_finished(core::InstallNotice notice) override;
  void new_build_ready(core::BuildNotice notice) override;
  void tarvel_apps_changed(std::string tarvel_id) override;
  void tarvels_changed() override;
  void log(std::string message) override;

 private:
  lib::App& app_;
  WallClock clock_;
};

// The quiet hours from the settings: both values present and below 1440, else 03:00 to 06:00 (180, 360).
core::QuietHours quiet_hours_of(settings::Stored const& stored);
// hour * 60 + minute of `t` in local time.
std::uint16_t local_minute_of_day(std::chrono::system_clock::time_point t);
// The cv:job payload: {"job","step","bytesDone","bytesTotal","removeFirst"}, absent values as null.
std::string job_progress_json(core::JobProgress const& p);

}  // namespace corvelle::host
