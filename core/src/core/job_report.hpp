#pragma once
// How an install job tells the service where it stands (PATCH v1/desktop/tarvel-jobs/{id} with a JobReport),
// how it ended (PipelineOutcome, InstallFailure), and the reporter through which its progress reaches the
// page and is remembered for the job's end.
#include "cloud/client.hpp"
#include "error/error.hpp"
#include "shared/host.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvelle::core {

// The status of a job. The service sets queued, claimed and expired; this computer reports only
// downloading, installing, installed, failed and cancelled. A text outside the list is kept as the
// service sent it in the job record (TarvelJob::status is a text).
enum class JobStatus : std::uint8_t { queued, claimed, downloading, installing, installed, failed, cancelled, expired };

std::string_view json_text(JobStatus status);
std::optional<JobStatus> job_status_from_text(std::string_view text);

// The body of a job report. `status` is one of downloading, installing, installed, failed, cancelled.
struct JobReport {
  JobStatus status = JobStatus::downloading;
  std::optional<double> progress;  // 0 to 1
  std::optional<std::string> tarvel_message;
  std::optional<RemoveFirstReason> remove_first;
};

// One compact object, keys in the order status, progress, tarvelMessage, removeFirst; absent members left
// out. The progress always has a fractional part (0.0, 0.25, 1.0) and is null when not finite.
std::string write_job_report(JobReport const& report);

// Why an install did not happen: the sentence for the user, and the Tarvel's own words when it refused.
struct InstallFailure {
  std::string message;
  std::optional<std::string> tarvel_message;

  bool operator==(InstallFailure const&) const = default;
};

// How the install pipeline ended.
struct PipelineOutcome {
  // The build is on the Tarvel; the Tarvel's message from its answer to the upload.
  struct Installed {
    std::optional<std::string> message;
    bool operator==(Installed const&) const = default;
  };
  // The build can go on only after the installed game is removed, which the user has not allowed.
  struct NeedsRemoval {
    RemoveFirstReason reason;
    std::optional<std::string> message;  // the Tarvel's words
    bool operator==(NeedsRemoval const&) const = default;
  };
  struct Failed {
    InstallFailure failure;
    bool operator==(Failed const&) const = default;
  };
  // The user cancelled the job before the upload began.
  struct Cancelled {
    bool operator==(Cancelled const&) const = default;
  };

  std::variant<Installed, NeedsRemoval, Failed, Cancelled> value;

  // Completion handlers need a default; it is never an outcome of a run.
  PipelineOutcome() : value(Cancelled{}) {}
  PipelineOutcome(Installed v) : value(std::move(v)) {}
  PipelineOutcome(NeedsRemoval v) : value(std::move(v)) {}
  PipelineOutcome(Failed v) : value(std::move(v)) {}
  PipelineOutcome(Cancelled v) : value(v) {}
  PipelineOutcome(InstallFailure f) : value(Failed{std::move(f)}) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  V const* get_if() const { return std::get_if<V>(&value); }

  bool operator==(PipelineOutcome const&) const = default;
};

// The job's progress callback: hands each progress to the page and keeps the last one, which the job reads
// at its end. Shared by the job and its pipeline; callable from any thread.
class JobReporter {
 public:
  explicit JobReporter(HostHandle host) : host_(std::move(host)) {}

  // Host::job_progress with the progress, then keeps a copy as the latest.
  void operator()(JobProgress progress);
  std::optional<JobProgress> latest() const;

 private:
  HostHandle host_;
  mutable std::mutex mu_;
  std::optional<JobProgress> latest_;
};

// Where a job's reports go: the job id, the service client and the first pause before a retry.
struct ReportTarget {
  std::string job_id;
  std::shared_ptr<cloud::Cloud> cloud;
  std::chrono::milliseconds first_pause{1000};
};

// Sends a report through the authorised policy. Progress reports (downloading, installing) get one attempt;
// final ones (installed, failed, cancelled) up to four. Only Unreachable and Api with a status of 500 or above
// are tried again, after the pause, which doubles each time. The reply is read as any JSON and dropped.
// Callers ignore the result: a report that cannot be delivered is lost.
runtime::Task<cloud::Result<void>> report_job_state(ReportTarget target, JobReport report);

// Reports the job failed with the error's text form (display_error) as its Tarvel message, and gives the
// failure: that text as its message and the error's Tarvel words alone as its Tarvel message.
runtime::Task<InstallFailure> report_job_failed(ReportTarget target, CoreError error);

// The number of attempts report_job_state makes for a status, and whether a failure is tried again.
int report_attempts(JobStatus status);
bool report_retryable(cloud::CloudError const& error);

}  // namespace corvelle::core
