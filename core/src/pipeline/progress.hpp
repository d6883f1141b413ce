#pragma once
// Progress of one install run: the events the pipeline raises, the sink that throttles them and turns them
// into the job as the page sees it, the reporting loop that tells the service while bytes move, and the
// failure records of the run.
#include "shared/host.hpp"
#include "core/job_report.hpp"
#include "runtime/runtime.hpp"
#include "tarvel/client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvelle::pipeline {

// One step event; `step` is preparing to finishing.
struct StepEvent {
  core::InstallStep step = core::InstallStep::preparing;
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  // The event that ends a transfer (after the download's body ended; the upload's last read). Only it is
  // exempt from the throttle: a total that grows with the bytes makes every chunk "done = total".
  bool ends_transfer = false;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The fraction a transfer has reached, written by the work and read by the reporting loop.
using FractionCell = std::shared_ptr<std::atomic<double>>;
inline FractionCell make_fraction_cell() { return std::make_shared<std::atomic<double>>(0.0); }

// Present when both counts are: 0 for a total of 0, else done / total capped at 1.
std::optional<double> fraction_of(std::optional<std::uint64_t> done, std::optional<std::uint64_t> total);

// The pipeline's progress callback. Within one step, an event closer than `window` to the last one that
// passed is dropped, unless it ends a transfer; an event with the same byte counts as the last one that passed
// is dropped whenever it comes (it would repeat it); a change of step always passes and restarts the window.
// Thread-safe: the download reports from the blocking pool, the upload from the HTTP client.
class ProgressSink {
 public:
  ProgressSink(cloud::TarvelJob job, std::shared_ptr<core::JobReporter> reporter,
               std::chrono::milliseconds window = std::chrono::milliseconds(100), SteadyClock clock = {});

  // Hands at most one JobProgress to the reporter; events above finishing do nothing.
  void report_progress(StepEvent const& event);
  void operator()(StepEvent const& event) { report_progress(event); }

 private:
  cloud::TarvelJob job_;
  std::shared_ptr<core::JobReporter> reporter_;
  std::chrono::milliseconds window_;
  SteadyClock clock_;
  std::mutex mu_;
  core::InstallStep last_step_ = core::InstallStep::preparing;
  std::optional<std::chrono::steady_clock::time_point> last_at_;
  std::optional<std::uint64_t> last_done_, last_total_;
};

// The job as the page sees it at a step: status and progress replaced by the step's.
cloud::TarvelJob job_at_step(cloud::TarvelJob job, core::InstallStep step, std::optional<double> fraction);

// A failure from a sentence.
core::InstallFailure failure(std::string message);
// A refusal with the Tarvel's words: those words as both message and Tarvel message; any other error: its
// display text unchanged.
core::InstallFailure failure_from_tarvel_error(tarvel::TarvelError const& error);

// Runs the work and, beside it on the same task, a loop that every `interval` reports the fraction with
// `status` when it grew since the last report (one attempt, waited for). Gives the work's result as soon as
// the work ends; a report in flight then is abandoned.
template <class T>
runtime::Task<T> with_progress_reports(runtime::Task<T> work, core::ReportTarget target, FractionCell fraction,
                                       core::JobStatus status, std::chrono::milliseconds interval);

// The reporting loop alone; it never ends by itself.
runtime::Task<void> progress_report_loop(core::ReportTarget target, FractionCell fraction, core::JobStatus status,
                                         std::chrono::milliseconds interval);

}  // namespace corvelle::pipeline

#include "pipeline/progress_reports.ipp"
