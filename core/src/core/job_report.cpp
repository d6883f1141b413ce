/*
 * Turns job states into JSON reports and delivers them to the service, and holds the last progress
 * of a running job. A report is written to text once, then sent in a loop whose number of attempts
 * follows from the status and whose retries depend on the kind of error. Reporting a failure goes
 * through the same loop and yields an InstallFailure whether or not the report arrived. The
 * reporter sends nothing to the service itself: it passes progress to the host and guards its copy
 * with a mutex.
 */
#include "core/job_report.hpp"

#include "cloud/operations.hpp"
#include "json/writer.hpp"
#include "runtime/sync.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace corvelle::core {

namespace {

// Indexed by the numeric value of JobStatus for both writing and reading, so the order must stay
// that of the enum.
constexpr std::array<std::string_view, 8> status_texts{"queued",    "claimed", "downloading", "installing",
                                                       "installed", "failed",  "cancelled",   "expired"};

// The shortest text that reads back as the same double, always with a fractional part.
std::string progress_text(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // A whole value comes out of to_chars without a point: 1 gives "1" and becomes "1.0", while
  // "1e-05" gets the insert before its exponent and becomes "1.0e-05".
  if (s.find('.') == std::string::npos) {
    auto e = s.find_first_of("eE");
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

}  // namespace

std::string_view json_text(JobStatus status) { return status_texts.at(static_cast<std::size_t>(status)); }

std::optional<JobStatus> job_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < status_texts.size(); ++i)
    if (status_texts[i] == text) return static_cast<JobStatus>(i);
  return std::nullopt;
}

std::string write_job_report(JobReport const& report) {
  json::Writer w;
  w.begin_object().key("status").string(json_text(report.status));
  if (report.progress) {
    w.key("progress");
    if (std::isfinite(*report.progress)) w.raw_number(progress_text(*report.progress));
    else w.null();
  }
  if (report.tarvel_message) w.key("tarvelMessage").string(*report.tarvel_message);
  if (report.remove_first) w.key("removeFirst").string(json_text(*report.remove_first));
  w.end_object();
  return w.take();
}

void JobReporter::operator()(JobProgress progress) {
  // The host is called before the lock is taken, so a slow host, or one that calls latest() from
  // here, does not block on mu_.
  host_->job_progress(progress);
  std::lock_guard lk(mu_);
  latest_ = std::move(progress);
}

std::optional<JobProgress> JobReporter::latest() const {
  std::lock_guard lk(mu_);
  return latest_;
}

int report_attempts(JobStatus status) {
  return status == JobStatus::downloading || status == JobStatus::installing ? 1 : 4;
}

bool report_retryable(cloud::CloudError const& error) {
  if (error.is<cloud::CloudError::Unreachable>()) return true;
  if (auto const* api = error.get_if<cloud::CloudError::Api>()) return api->status >= 500;
  return false;
}

runtime::Task<cloud::Result<void>> report_job_state(ReportTarget target, JobReport report) {
  const std::string body = write_job_report(report);
  const int attempts = report_attempts(report.status);
  auto pause = target.first_pause;
  // With four attempts and a first pause of 1000 ms the waits are 1, 2 and 4 seconds; the fourth
  // failure returns at once.
  for (int attempt = 1;; ++attempt) {
    auto sent = co_await cloud::report_job(*target.cloud, target.job_id, body);
    if (sent) co_return sent;
    if (attempt >= attempts || !report_retryable(sent.error())) co_return sent;
    co_await runtime::sleep(pause);
    pause *= 2;
  }
}

runtime::Task<InstallFailure> report_job_failed(ReportTarget target, CoreError error) {
  std::string text = display_error(error);
  JobReport report;
  report.status = JobStatus::failed;
  report.tarvel_message = text;
  auto sent = co_await report_job_state(std::move(target), std::move(report));
  (void)sent;
  co_return InstallFailure{std::move(text), std::move(error.tarvelMessage)};
}

}  // namespace corvelle::core
