#pragma once
// The install job's view of the install pipeline: how the pipeline ended, and the job's latest progress as the
// job reporter keeps it.
#include "agent/install_job.hpp"
#include "core/host.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace corvelle::agent {

struct JobOutcome {
  enum class Kind { installed, needs_removal, failed, cancelled };
  Kind kind = Kind::failed;
  std::optional<std::string> tarvel_message;  // installed, needs removal: the Tarvel's words
  std::optional<core::RemoveFirstReason> reason;  // needs removal
  std::string failure_message;                    // failed: the sentence for the user
  std::optional<std::string> failure_tarvel_message;
};

// The job's latest progress, as the reporter hands it on.
struct LatestProgress {
  std::mutex mu;
  std::optional<core::JobProgress> progress;
};

// Runs the pipeline for the claim to its end, reporting through a job reporter over the Host and `latest`.
runtime::Task<JobOutcome> run_pipeline(InstallHandover const& h, std::shared_ptr<core::JobCancel> cancel,
                                       std::shared_ptr<LatestProgress> latest);
// Hands the final progress to the Host and keeps it as the latest.
void report_final(std::shared_ptr<LatestProgress> const& latest, core::Host& host, core::JobProgress progress);
// Takes the latest progress's job out, leaving none.
std::optional<cloud::TarvelJob> take_latest(std::shared_ptr<LatestProgress> const& latest);

}  // namespace corvelle::agent
