/*
 * Answers the host's questions from values a test sets and keeps a list of the calls made, which
 * tests read as copies or wait on. One mutex guards both the answers and the list, since tasks and
 * the test's thread may use them at the same time. Calls pass through record(), which appends and
 * then wakes the waiters; the setters change an answer without leaving an entry.
 */
#include "kit/recording_host.hpp"

#include <algorithm>

namespace corvelle::kit {

void RecordingHost::set_background_enabled(bool value) {
  std::lock_guard lk(mu_);
  background_ = value;
}

void RecordingHost::set_update_failure(std::optional<core::UpdateFailure> value) {
  std::lock_guard lk(mu_);
  update_failure_ = std::move(value);
}

void RecordingHost::set_quiet_hours(core::QuietHours value) {
  std::lock_guard lk(mu_);
  quiet_ = value;
}

void RecordingHost::set_minute_of_day(std::uint16_t value) {
  std::lock_guard lk(mu_);
  minute_ = value;
}

void RecordingHost::record(Call call) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

bool RecordingHost::background_enabled() {
  bool answer;
  {
    // This lock must end before record() is called, because record() takes the same non-recursive
    // mutex; the other three questions follow the same pattern.
    std::lock_guard lk(mu_);
    answer = background_;
  }
  record({Op::background_enabled, {}});
  return answer;
}

std::optional<core::UpdateFailure> RecordingHost::update_failure() {
  std::optional<core::UpdateFailure> answer;
  {
    std::lock_guard lk(mu_);
    answer = update_failure_;
  }
  record({Op::update_failure, {}});
  return answer;
}

core::QuietHours RecordingHost::quiet_hours() {
  core::QuietHours answer;
  {
    std::lock_guard lk(mu_);
    answer = quiet_;
  }
  record({Op::quiet_hours, {}});
  return answer;
}

std::uint16_t RecordingHost::minute_of_day() {
  std::uint16_t answer;
  {
    std::lock_guard lk(mu_);
    answer = minute_;
  }
  record({Op::minute_of_day, {}});
  return answer;
}

void RecordingHost::job_progress(core::JobProgress progress) { record({Op::job_progress, std::move(progress)}); }
void RecordingHost::install_finished(core::InstallNotice notice) { record({Op::install_finished, std::move(notice)}); }
void RecordingHost::new_build_ready(core::BuildNotice notice) { record({Op::new_build_ready, std::move(notice)}); }
void RecordingHost::tarvel_apps_changed(std::string tarvel_id) {
  record({Op::tarvel_apps_changed, std::move(tarvel_id)});
}
void RecordingHost::tarvels_changed() { record({Op::tarvels_changed, {}}); }
void RecordingHost::log(std::string message) { record({Op::log, std::move(message)}); }

std::vector<RecordingHost::Call> RecordingHost::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

namespace {

// Picks the arguments of one operation in call order. It takes no lock itself, so the caller holds
// mu_ while passing calls_.
template <class T>
std::vector<T> args_of(std::vector<RecordingHost::Call> const& calls, RecordingHost::Op op) {
  std::vector<T> out;
  for (auto const& c : calls)
    if (c.op == op)
      if (auto const* a = std::get_if<T>(&c.arg)) out.push_back(*a);
  return out;
}

}  // namespace

std::vector<core::JobProgress> RecordingHost::progress() const {
  std::lock_guard lk(mu_);
  return args_of<core::JobProgress>(calls_, Op::job_progress);
}

std::vector<core::InstallNotice> RecordingHost::notices() const {
  std::lock_guard lk(mu_);
  return args_of<core::InstallNotice>(calls_, Op::install_finished);
}

std::vector<core::BuildNotice> RecordingHost::build_notices() const {
  std::lock_guard lk(mu_);
  return args_of<core::BuildNotice>(calls_, Op::new_build_ready);
}

std::vector<std::string> RecordingHost::apps_changed() const {
  std::lock_guard lk(mu_);
  return args_of<std::string>(calls_, Op::tarvel_apps_changed);
}

std::vector<std::string> RecordingHost::logs() const {
  std::lock_guard lk(mu_);
  return args_of<std::string>(calls_, Op::log);
}

std::size_t RecordingHost::count(Op op) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [op](Call const& c) { return c.op == op; }));
}

std::vector<RecordingHost::Call> RecordingHost::events() const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  // Relies on the order of Op: the four questions have values 0 to 3 and job_progress is 4, so a
  // new question must be placed before it.
  for (auto const& c : calls_)
    if (c.op >= Op::job_progress) out.push_back(c);
  return out;
}

void RecordingHost::clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

bool RecordingHost::wait_until(std::function<bool(std::vector<Call> const&)> const& done,
                               std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held, so it must judge the vector it is given; calling calls() or
  // count() from it would lock the mutex twice.
  return changed_.wait_for(lk, deadline, [&] { return done(calls_); });
}

bool RecordingHost::wait_for(Op op, std::size_t n, std::chrono::milliseconds deadline) {
  // Counts since the last clear(), not since this wait began: with two log calls already recorded,
  // n = 2 returns at once.
  return wait_until(
      [&](std::vector<Call> const& calls) {
        return static_cast<std::size_t>(
                   std::count_if(calls.begin(), calls.end(), [op](Call const& c) { return c.op == op; })) >= n;
      },
      deadline);
}

}  // namespace corvelle::kit
