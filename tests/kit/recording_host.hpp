#pragma once
// The application's side of core::Host for tests: every call is recorded in order, from whichever task or
// thread makes it, and operations 1 to 4 give answers a test sets. A test waits for a call with a deadline.
#include "shared/host.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvelle::kit {

class RecordingHost : public core::Host {
 public:
  // The operations, in the interface's order.
  enum class Op {
    background_enabled,
    update_failure,
    quiet_hours,
    minute_of_day,
    job_progress,
    install_finished,
    new_build_ready,
    tarvel_apps_changed,
    tarvels_changed,
    log,
  };

  // One call: the operation and its argument (none for operations without one; the Tarvel id or the log
  // line as text).
  struct Call {
    Op op;
    std::variant<std::monostate, core::JobProgress, core::InstallNotice, core::BuildNotice, std::string> arg;
  };

  static std::shared_ptr<RecordingHost> make() { return std::make_shared<RecordingHost>(); }

  // Answers of operations 1 to 4; defaults: no background, no failed update, (180, 360), minute 720.
  void set_background_enabled(bool value);
  void set_update_failure(std::optional<core::UpdateFailure> value);
  void set_quiet_hours(core::QuietHours value);
  void set_minute_of_day(std::uint16_t value);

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

  // Copies of what was recorded so far.
  std::vector<Call> calls() const;
  std::vector<core::JobProgress> progress() const;
  std::vector<core::InstallNotice> notices() const;
  std::vector<core::BuildNotice> build_notices() const;
  std::vector<std::string> apps_changed() const;  // Tarvel ids, in order
  std::size_t count(Op op) const;
  std::vector<std::string> logs() const;
  // The calls of operations 5 to 10 only (the answers asked for are left out).
  std::vector<Call> events() const;
  void clear();

  // Waits until `done` holds for the calls recorded so far (checked at once and after every call); false
  // when the deadline passed first.
  bool wait_until(std::function<bool(std::vector<Call> const&)> const& done, std::chrono::milliseconds deadline);
  // Waits until at least `n` calls of `op` were recorded.
  bool wait_for(Op op, std::size_t n = 1, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  void record(Call call);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool background_ = false;
  std::optional<core::UpdateFailure> update_failure_;
  core::QuietHours quiet_{180, 360};
  std::uint16_t minute_ = 720;
};

}  // namespace corvelle::kit
