/*
 * Turns step events and byte counts into progress for two listeners. ProgressSink thins out the
 * events and passes the rest to the reporter along with the job as it looks at that step, while
 * progress_report_loop samples a shared fraction and sends its increases to the service. The
 * failure helpers build the error values that the pipeline's outcomes carry.
 */
#include "pipeline/progress.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace corvelle::pipeline {

using core::InstallStep;

std::optional<double> fraction_of(std::optional<std::uint64_t> done, std::optional<std::uint64_t> total) {
  if (!done || !total) return std::nullopt;
  // Avoids 0/0, which would give NaN. The cap below turns 120 of 100 bytes into 1.0.
  if (*total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(*done) / static_cast<double>(*total));
}

cloud::TarvelJob job_at_step(cloud::TarvelJob job, InstallStep step, std::optional<double> fraction) {
  switch (step) {
    case InstallStep::preparing: job.progress.reset(); break;
    case InstallStep::downloading:
      job.status = "downloading";
      job.progress = fraction;
      break;
    // Verifying has no status of its own and shows as a full download; likewise removing shows as
    // an install at 0.
    case InstallStep::verifying:
      job.status = "downloading";
      job.progress = 1.0;
      break;
    case InstallStep::removing:
      job.status = "installing";
      job.progress = 0.0;
      break;
    case InstallStep::installing:
      job.status = "installing";
      job.progress = fraction;
      break;
    case InstallStep::finishing:
      job.status = "installing";
      job.progress = 1.0;
      break;
    default: break;
  }
  return job;
}

ProgressSink::ProgressSink(cloud::TarvelJob job, std::shared_ptr<core::JobReporter> reporter,
                           std::chrono::milliseconds window, SteadyClock clock)
    : job_(std::move(job)), reporter_(std::move(reporter)), window_(window), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ProgressSink::report_progress(StepEvent const& event) {
  // Relies on the enum's order: steps declared after finishing are dropped.
  if (event.step > InstallStep::finishing) return;
  {
    auto now = clock_();
    // Guards only the record of the last event. The reporter is called after the lock is gone, so
    // a slow one does not hold up other threads here.
    std::lock_guard lk(mu_);
    if (last_at_ && event.step == last_step_) {
      // The end of a transfer whose last piece already passed with the same counts tells the page nothing new.
      if (event.bytes_done == last_done_ && event.bytes_total == last_total_) return;
      // With a window of 200 ms, events of one step at 0, 50 and 250 ms let the first and third
      // through. A new step or the end of a transfer does not wait.
      if (!event.ends_transfer && now - *last_at_ < window_) return;
    }
    last_step_ = event.step;
    last_at_ = now;
    last_done_ = event.bytes_done;
    last_total_ = event.bytes_total;
  }
  core::JobProgress progress{job_at_step(job_, event.step, fraction_of(event.bytes_done, event.bytes_total)),
                             event.step, event.bytes_done, event.bytes_total, std::nullopt};
  (*reporter_)(std::move(progress));
}

core::InstallFailure failure(std::string message) { return core::InstallFailure{std::move(message), std::nullopt}; }

core::InstallFailure failure_from_tarvel_error(tarvel::TarvelError const& error) {
  // The Tarvel's words fill both fields; otherwise the second stays empty, which upload_refused
  // reads as a refusal without words.
  if (error.kind == tarvel::TarvelError::Kind::Refused && error.message)
    return core::InstallFailure{*error.message, *error.message};
  return core::InstallFailure{error.display(), std::nullopt};
}

runtime::Task<void> progress_report_loop(core::ReportTarget target, FractionCell fraction, core::JobStatus status,
                                         std::chrono::milliseconds interval) {
  double last = 0.0;
  for (;;) {
    if (!co_await runtime::sleep(interval)) co_return;
    double now = fraction->load(std::memory_order_relaxed);
    // Only growth is sent: samples of 0.0, 0.4, 0.4 and 0.7 make two reports.
    if (!(now > last)) continue;
    last = now;
    core::JobReport report;
    report.status = status;
    report.progress = now;
    auto sent = co_await core::report_job_state(target, std::move(report));
    (void)sent;
    // A cancellation that hit the report is not seen by the next sleep: stop here.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace corvelle::pipeline
