#pragma once
// The interface through which the core asks the desktop application for settings and hands it news:
// install progress, notices for the user, page events and log lines. The core declares it and the
// application implements it; one object, shared by pointer, lives for the whole run. `Core` holds none: the
// agent holds it and passes it to the code that needs it.
//
// Operations 1 to 4 answer at once. Operations 5 to 10 must neither block the calling task nor fail: the
// application hands notifications to its blocking pool and page delivery to the window's loop. Every
// operation may be called from any task or thread at any time.
#include "cloud/records_jobs.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvelle::core {

// The step of an install as the page sees it. 0 to 5 come from the install pipeline; done, failed and
// cancelled only from the job's final progress.
enum class InstallStep : std::uint8_t {
  preparing = 0,
  downloading = 1,
  verifying = 2,
  removing = 3,
  installing = 4,
  finishing = 5,
  done = 6,
  failed = 7,
  cancelled = 8,
};

// Why a build can go on the Tarvel only after the installed game is removed.
enum class RemoveFirstReason : std::uint8_t {
  older_build = 0,        // the Tarvel refused the upload: the build is older than the installed one
  signature_changed = 1,  // the installed game was signed with another certificate than the build
  switch_refused = 2,     // the job switches the game to another build and the Tarvel refused the upload
};

// The JSON texts: "preparing" ... "cancelled"; "older_build", "signature_changed", "switch_refused".
std::string_view json_text(InstallStep step);
std::string_view json_text(RemoveFirstReason reason);
// The value of a JSON text; none for any other text.
std::optional<InstallStep> install_step_from_text(std::string_view text);
std::optional<RemoveFirstReason> remove_first_reason_from_text(std::string_view text);

// One progress message for the page (the payload of `cv:job`).
struct JobProgress {
  // The job as this computer sees it at that moment: the claimed job with `status` and `progress` replaced.
  cloud::TarvelJob job;
  InstallStep step = InstallStep::preparing;
  std::optional<std::uint64_t> bytes_done;   // bytes moved so far in this step
  std::optional<std::uint64_t> bytes_total;  // bytes expected in this step
  // Set only in the final progress of a job that ended because the game must be removed first.
  std::optional<RemoveFirstReason> remove_first;
};

// How an install job ended, for the user.
struct InstallNotice {
  struct Installed {};
  // The build can go on the Tarvel only after the installed game is removed, which the user must decide.
  struct NeedsRemoval {
    RemoveFirstReason reason;
  };
  struct Failed {
    std::string message;  // the failure message shown to the user
  };
  struct Cancelled {};
  using Outcome = std::variant<Installed, NeedsRemoval, Failed, Cancelled>;

  cloud::TarvelJob job;  // the job's final record
  std::string game;      // the game's display name
  std::optional<std::string> tarvel_name;
  Outcome outcome;
};

// A newer build of a game can be installed on a Tarvel. Built by the agent; the application shows the
// game's name, the version and the Tarvel's name.
struct BuildNotice {
  std::string app_id;
  std::string build_id;  // the new head build
  std::string game;      // the game's name
  std::optional<std::string> version;
  std::optional<std::string> tarvel_name;  // trimmed; absent when the Tarvel has none or it is blank
};

// The application's last failed self-update; `reason` is one of "read_only", "permission", "download",
// "signature", "other".
struct UpdateFailure {
  std::string reason;
  std::string version;
};

// The user's window for automatic updates of games other than web games, as minutes of the day. Always a
// pair: the application supplies its default window when the user set none. Not reduced modulo 1440 here.
struct QuietHours {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // 1. Whether the user lets the application run in the background.
  virtual bool background_enabled() = 0;
  // 2. The last failed self-update of the application; none when there was none.
  virtual std::optional<UpdateFailure> update_failure() = 0;
  // 3. The quiet hours.
  virtual QuietHours quiet_hours() = 0;
  // 4. The current local time of day as hour * 60 + minute, 0 to 1439.
  virtual std::uint16_t minute_of_day() = 0;
  // 5. Hands install progress to the page; called by the job reporter after its throttle.
  virtual void job_progress(JobProgress progress) = 0;
  // 6. Tells the user how an install job ended.
  virtual void install_finished(InstallNotice notice) = 0;
  // 7. Tells the user that a newer build of a game can be installed on a Tarvel.
  virtual void new_build_ready(BuildNotice notice) = 0;
  // 8. The page re-reads that Tarvel's games; `tarvel_id` is the service's id.
  virtual void tarvel_apps_changed(std::string tarvel_id) = 0;
  // 9. The page re-reads the known Tarvels.
  virtual void tarvels_changed() = 0;
  // 10. One line in the application's log under the tag "agent".
  virtual void log(std::string message) = 0;
};

using HostHandle = std::shared_ptr<Host>;

}  // namespace corvelle::core
